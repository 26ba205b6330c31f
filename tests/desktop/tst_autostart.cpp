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
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
