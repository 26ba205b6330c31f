#include "CoreFixture.h"

#include <korvel/tunnel/errors.h>
#include <korvel/tunnel/linux/GsettingsProxy.h>
#include <korvel/tunnel/linux/KdeProxy.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

using Calls = QList<QStringList>;

QStringList kwrite(const QString &tool, const QString &key, const QString &value)
{
    return {tool, u"--file"_s, u"kioslaverc"_s, u"--group"_s, u"Proxy Settings"_s, u"--key"_s, key, value};
}

const QStringList kReparse{u"dbus-send"_s, u"--type=signal"_s, u"/KIO/Scheduler"_s,
                           u"org.kde.KIO.Scheduler.reparseSlaveConfiguration"_s, u"string:"_s};

// Restores an environment variable when the scope ends.
class EnvGuard
{
public:
    explicit EnvGuard(const char *name) : m_name(name), m_set(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name)) {}
    ~EnvGuard()
    {
        if (m_set)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    const char *m_name;
    bool m_set;
    QByteArray m_value;
};

} // namespace

class TestTunnelKdeProxy : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_originalPath;

    QString binDir() const { return m_dir.filePath(u"bin"_s); }
    QString callLog() const { return m_dir.filePath(u"calls"_s); }

    // A stand-in that records its name and arguments (one call a line, tab-separated) and exits with `exitCode`.
    void writeStub(const QString &name, int exitCode)
    {
        QFile stub(QDir(binDir()).filePath(name));
        QVERIFY(stub.open(QIODevice::WriteOnly | QIODevice::Truncate));
        stub.write("#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; "
                   "printf '\\n'; } >> '"
                   + QFile::encodeName(callLog()) + "'\nexit " + QByteArray::number(exitCode) + "\n");
        stub.close();
        QVERIFY(stub.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    Calls calls() const
    {
        QFile file(callLog());
        Calls result;
        if (!file.open(QIODevice::ReadOnly))
            return result;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
        for (const QString &line : lines)
            result.append(line.split(u'\t'));
        return result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_originalPath = qgetenv("PATH");
    }

    void init()
    {
        // Only the stubs are on PATH: never the machine's KDE tools or its session bus.
        QDir(binDir()).removeRecursively();
        QVERIFY(QDir().mkpath(binDir()));
        QFile::remove(callLog());
        qputenv("PATH", QFile::encodeName(binDir()));
    }

    void cleanupTestCase() { qputenv("PATH", m_originalPath); }

    void switchesThroughTheNewestTool_data()
    {
        QTest::addColumn<QStringList>("tools");
        QTest::addColumn<QString>("expectedTool");
        QTest::newRow("Plasma 6") << QStringList{u"kwriteconfig6"_s, u"kwriteconfig5"_s} << u"kwriteconfig6"_s;
        QTest::newRow("Plasma 5") << QStringList{u"kwriteconfig5"_s} << u"kwriteconfig5"_s;
    }
    void switchesThroughTheNewestTool()
    {
        QFETCH(QStringList, tools);
        QFETCH(QString, expectedTool);
        for (const QString &tool : tools)
            writeStub(tool, 0);
        writeStub(u"dbus-send"_s, 0);

        KdeProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        QVERIFY2(on.ok(), qPrintable(on.error));
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY2(off.ok(), qPrintable(off.error));

        // The address before manual mode; KIO's format puts a space between host and port.
        QCOMPARE(calls(), (Calls{kwrite(expectedTool, u"socksProxy"_s, u"socks://127.0.0.1 10807"_s),
                                 kwrite(expectedTool, u"ProxyType"_s, u"1"_s), kReparse,
                                 kwrite(expectedTool, u"ProxyType"_s, u"0"_s), kReparse}));
    }

    void reparseNoticeIsBestEffort_data()
    {
        QTest::addColumn<bool>("dbusSendInstalled");
        QTest::newRow("no session bus") << true;
        QTest::newRow("dbus-send not installed") << false;
    }
    void reparseNoticeIsBestEffort()
    {
        QFETCH(bool, dbusSendInstalled);
        writeStub(u"kwriteconfig6"_s, 0);
        if (dbusSendInstalled)
            writeStub(u"dbus-send"_s, 1);

        KdeProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        QVERIFY2(on.ok(), qPrintable(on.error));
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY2(off.ok(), qPrintable(off.error));
        const Calls recorded = calls();
        QCOMPARE(recorded.last(), dbusSendInstalled ? kReparse : kwrite(u"kwriteconfig6"_s, u"ProxyType"_s, u"0"_s));
    }

    void failingWriteIsReportedAndStopsTheSwitch()
    {
        writeStub(u"kwriteconfig6"_s, 3);
        writeStub(u"dbus-send"_s, 0);
        KdeProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        QVERIFY(on.finished);
        QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(on.exception));
        QVERIFY2(on.error.contains(u"exit code 3"_s), qPrintable(on.error));
        // Manual mode is never switched on towards an address that was not written.
        QCOMPARE(calls(), Calls{kwrite(u"kwriteconfig6"_s, u"socksProxy"_s, u"socks://127.0.0.1 10807"_s)});
    }

    void missingToolsFailTheSwitch()
    {
        KdeProxy proxy;
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        QVERIFY2(off.error.contains(u"kwriteconfig"_s) && off.error.contains(u"PATH"_s), qPrintable(off.error));
    }

    void hostThatKioCannotReadBackIsRefused_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("empty") << QString();
        QTest::newRow("space") << u"127.0.0.1 8080"_s;
        QTest::newRow("newline") << u"127.0.0.1\nProxyType=0"_s;
    }
    void hostThatKioCannotReadBackIsRefused()
    {
        QFETCH(QString, host);
        writeStub(u"kwriteconfig6"_s, 0);
        KdeProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(host, 10807));
        QVERIFY(on.finished);
        QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(on.exception));
        QVERIFY(calls().isEmpty());
    }

    void kdeIsPickedOnlyOnPlasma_data()
    {
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<bool>("kde");
        QTest::newRow("Plasma") << u"KDE"_s << true;
        QTest::newRow("in a list") << u"X-Custom:KDE"_s << true;
        QTest::newRow("lower case") << u"kde"_s << true;
        QTest::newRow("GNOME") << u"ubuntu:GNOME"_s << false;
        QTest::newRow("KDE only as part of a name") << u"NotKDE"_s << false;
        QTest::newRow("unset") << QString() << false;
    }
    void kdeIsPickedOnlyOnPlasma()
    {
        QFETCH(QString, desktop);
        QFETCH(bool, kde);
        QCOMPARE(KdeProxy::isRunningDesktop(desktop), kde);

        const EnvGuard guard("XDG_CURRENT_DESKTOP");
        if (desktop.isNull())
            qunsetenv("XDG_CURRENT_DESKTOP");
        else
            qputenv("XDG_CURRENT_DESKTOP", desktop.toUtf8());
        const auto proxy = createSystemProxy();
        QCOMPARE(dynamic_cast<KdeProxy *>(proxy.get()) != nullptr, kde);
        QCOMPARE(dynamic_cast<GsettingsProxy *>(proxy.get()) != nullptr, !kde);
    }

    void realToolWritesAnIsolatedKioslaverc()
    {
        // The real settings tool on an isolated folder; the reparse notice still goes to a stub.
        writeStub(u"dbus-send"_s, 0);
        qputenv("PATH", QFile::encodeName(binDir()) + ':' + m_originalPath);
        const bool haveTool = !QStandardPaths::findExecutable(u"kwriteconfig6"_s).isEmpty()
                              || !QStandardPaths::findExecutable(u"kwriteconfig5"_s).isEmpty();
        if (!haveTool)
            QSKIP("neither kwriteconfig6 nor kwriteconfig5 is installed");
        const EnvGuard guard("XDG_CONFIG_HOME");
        const QString config = m_dir.filePath(u"xdg-config"_s);
        QVERIFY(QDir().mkpath(config));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));

        KdeProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        QVERIFY2(on.ok(), qPrintable(on.error));
        QFile file(QDir(config).filePath(u"kioslaverc"_s));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(file.readAll());
        QVERIFY2(written.contains(u"[Proxy Settings]"_s), qPrintable(written));
        QVERIFY2(written.contains(u"ProxyType=1"_s), qPrintable(written));
        QVERIFY2(written.contains(u"socksProxy=socks://127.0.0.1 10807"_s), qPrintable(written));
        file.close();

        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY2(off.ok(), qPrintable(off.error));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(file.readAll()).contains(u"ProxyType=0"_s));
    }
};

QTEST_GUILESS_MAIN(TestTunnelKdeProxy)
#include "tst_tunnel_kde_proxy.moc"
