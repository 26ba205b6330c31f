// The login entry: written where the desktop looks for it, accepted by desktop-file-validate, started
// with the login argument, and removed again.
#include "desktop/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace korvel;

class TestAutostart : public QObject
{
    Q_OBJECT

    QTemporaryDir m_config;

private slots:
    void initTestCase()
    {
        // The entry goes under the test's own config folder, never the real one.
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
    }

    void writtenValidAndRemoved_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::newRow("installed") << u"/usr/lib/korvel-vpn/bin/korvel_vpn"_s;
        // Characters the Exec line must quote or escape.
        QTest::newRow("odd folder") << u"/opt/My Apps/100% \"korvel\" $HOME\\`x`/korvel_vpn"_s;
    }
    void writtenValidAndRemoved()
    {
        QFETCH(QString, executable);
        const QString path = autostart::entryPath();
        QCOMPARE(path, m_config.filePath(u"autostart/korvel-vpn.desktop"_s));

        QString error;
        QVERIFY2(autostart::setEnabled(true, executable, &error), qPrintable(error));
        QVERIFY(QFileInfo::exists(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString entry = QString::fromUtf8(file.readAll());
        QVERIFY(entry.contains(u" --autostart\n"_s));
        // Read back at start to tell whether the entry still starts a client that exists.
        QCOMPARE(autostart::entryExecutable(entry.toUtf8()), executable);

        const QString validator = QStandardPaths::findExecutable(u"desktop-file-validate"_s);
        if (validator.isEmpty())
            QSKIP("desktop-file-validate is not installed (package desktop-file-utils)");
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(validator, {path});
        QVERIFY(validate.waitForFinished(10000));
        const QByteArray said = validate.readAll();
        QVERIFY2(validate.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());

        QVERIFY(autostart::setEnabled(false, executable, &error));
        QVERIFY(!QFileInfo::exists(path));
        // Removing what is not there is no failure.
        QVERIFY(autostart::setEnabled(false, executable, &error));
    }

    // The Exec line gives back the executable's path as one argument, then the login argument,
    // when read the way desktops read it (string escapes first, then the quoting).
    void execLineGivesThePathBack()
    {
        const QString executable = u"/opt/My Apps/100% \"korvel\" $HOME\\`x`/korvel_vpn"_s;
        const QString entry = QString::fromUtf8(autostart::entryContent(executable));
        QString exec;
        for (const QString &line : entry.split(u'\n'))
            if (line.startsWith(u"Exec="_s))
                exec = line.mid(5);
        QVERIFY(!exec.isEmpty());
        // String escapes of the key file: \\ -> backslash.
        QString unescaped;
        for (qsizetype i = 0; i < exec.size(); ++i) {
            if (exec[i] == u'\\' && i + 1 < exec.size() && exec[i + 1] == u'\\') {
                unescaped += u'\\';
                ++i;
            } else {
                unescaped += exec[i];
            }
        }
        // Then the Exec quoting: %% -> %, inside quotes a backslash takes the next character as it is.
        QStringList arguments;
        QString current;
        bool quoted = false;
        bool any = false;
        for (qsizetype i = 0; i < unescaped.size(); ++i) {
            const QChar c = unescaped[i];
            if (c == u'%' && i + 1 < unescaped.size() && unescaped[i + 1] == u'%') {
                current += u'%';
                ++i;
                any = true;
            } else if (quoted && c == u'\\' && i + 1 < unescaped.size()) {
                current += unescaped[++i];
            } else if (c == u'"') {
                quoted = !quoted;
                any = true;
            } else if (c == u' ' && !quoted) {
                if (any)
                    arguments << current;
                current.clear();
                any = false;
            } else {
                current += c;
                any = true;
            }
        }
        if (any)
            arguments << current;
        QCOMPARE(arguments, (QStringList{executable, u"--autostart"_s}));
    }

    void reconcileAtStart_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("found"); // the entry before the start
        QTest::addColumn<int>("outcome");   // autostart::Reconciled
        QTest::addColumn<QString>("starts"); // what the entry starts afterwards; empty: no entry
        const QString self = u"this client"_s;
        QTest::newRow("off, none") << false << u"none"_s << int(autostart::Reconciled::unchanged) << QString();
        QTest::newRow("off, left behind") << false << u"this client"_s << int(autostart::Reconciled::removed) << QString();
        QTest::newRow("off, a stale one") << false << u"gone"_s << int(autostart::Reconciled::removed) << QString();
        QTest::newRow("on, none") << true << u"none"_s << int(autostart::Reconciled::rewritten) << self;
        QTest::newRow("on, this client") << true << u"this client"_s << int(autostart::Reconciled::unchanged) << self;
        QTest::newRow("on, another copy that exists") << true << u"another copy"_s << int(autostart::Reconciled::unchanged)
                                                      << u"another copy"_s;
        QTest::newRow("on, a client that is gone") << true << u"gone"_s << int(autostart::Reconciled::rewritten) << self;
        QTest::newRow("on, not executable") << true << u"not executable"_s << int(autostart::Reconciled::rewritten) << self;
        QTest::newRow("on, not an entry") << true << u"garbage"_s << int(autostart::Reconciled::rewritten) << self;
        QTest::newRow("on, cannot be written") << true << u"blocked"_s << int(autostart::Reconciled::failed) << QString();
    }

    // At start the login entry is made to follow the setting.
    void reconcileAtStart()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, found);
        QFETCH(int, outcome);
        QFETCH(QString, starts);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(u"config"_s)));
        const QString self = QCoreApplication::applicationFilePath();
        const QString path = autostart::entryPath();
        QVERIFY(path.startsWith(dir.path()));
        QVERIFY(QDir().mkpath(dir.filePath(u"config"_s)));

        // Another copy of the client: executable and there.
        const QString copy = dir.filePath(u"copy/korvel_vpn"_s);
        QVERIFY(QDir().mkpath(dir.filePath(u"copy"_s)));
        QVERIFY(QFile::copy(self, copy));
        const QString plain = dir.filePath(u"copy/plain"_s);
        {
            QFile file(plain);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QMap<QString, QString> executables{{u"this client"_s, self},
                                           {u"another copy"_s, copy},
                                           {u"gone"_s, dir.filePath(u"moved-away/korvel_vpn"_s)},
                                           {u"not executable"_s, plain}};
        if (executables.contains(found)) {
            QVERIFY(autostart::setEnabled(true, executables.value(found)));
        } else if (found == u"garbage"_s) {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a desktop entry\n");
        } else if (found == u"blocked"_s) {
            QFile blocker(dir.filePath(u"config/autostart"_s));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }

        QString error;
        QCOMPARE(int(autostart::reconcile(enabled, self, &error)), outcome);
        QCOMPARE(error.isEmpty(), outcome != int(autostart::Reconciled::failed));
        if (starts.isEmpty()) {
            QVERIFY(!QFileInfo::exists(path));
            return;
        }
        QFile entry(path);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(autostart::entryExecutable(entry.readAll()), starts == u"this client"_s ? self : executables.value(starts));
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
