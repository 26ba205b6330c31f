#include "CoreFixture.h"

#include <korvel/tunnel/errors.h>
#include <korvel/tunnel/linux/GsettingsProxy.h>
#include <korvel/tunnel/macos/NetworksetupProxy.h>
#include <korvel/tunnel/zeltrun.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

using Calls = QList<QStringList>;

const QStringList kWebOn{u"-setwebproxy"_s, u"wi-fi"_s, u"127.0.0.1"_s, u"10807"_s};
const QStringList kSocksOn{u"-setsocksfirewallproxy"_s, u"wi-fi"_s, u"127.0.0.1"_s, u"10807"_s};
const QStringList kSocksOff{u"-setsocksfirewallproxystate"_s, u"wi-fi"_s, u"off"_s};
const QStringList kWebOff{u"-setwebproxystate"_s, u"wi-fi"_s, u"off"_s};

QString gsettingsGet(const QString &schema, const QString &key)
{
    QProcess process;
    process.start(u"gsettings"_s, {u"get"_s, schema, key});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

class TestTunnelProxy : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<StubNetworksetup> m_networksetup;
    FakeZeltrunPlatform m_platform{std::nullopt};

    // A controller whose only job here is the proxy step.
    std::unique_ptr<Zeltrun> controllerFor(SystemProxy &proxy)
    {
        return std::make_unique<Zeltrun>(
            nullptr, nullptr, m_platform, proxy, fixedFolder(QString()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_networksetup = std::make_unique<StubNetworksetup>(m_dir.filePath(u"bin"_s));
        prependToPath(m_dir.filePath(u"bin"_s));
    }

    void init()
    {
        m_networksetup->clearCalls();
        m_networksetup->setExitCode(0);
        m_networksetup->setDelaySeconds(0);
    }

    void networksetupRunsTheCommandsInOrder_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<Calls>("expected");
        QTest::newRow("on: web then SOCKS") << QStringList{u"socks://127.0.0.1:10807"_s} << Calls{kWebOn, kSocksOn};
        QTest::newRow("off: SOCKS then web") << QStringList{QString()} << Calls{kSocksOff, kWebOff};
        QTest::newRow("off twice runs the pair twice")
            << QStringList{QString(), QString()} << Calls{kSocksOff, kWebOff, kSocksOff, kWebOff};
    }
    void networksetupRunsTheCommandsInOrder()
    {
        QFETCH(QStringList, addresses);
        QFETCH(Calls, expected);
        NetworksetupProxy proxy;
        auto controller = controllerFor(proxy);
        for (const QString &address : addresses) {
            const auto done = runToCompletion(controller->setSystemProxy(address));
            QVERIFY2(done.ok(), qPrintable(done.error));
        }
        QCOMPARE(m_networksetup->calls(), expected);
    }

    void unreadableAddressRunsNothing_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("port not a number") << u"socks://127.0.0.1:abc"_s;
        QTest::newRow("no port") << u"socks://127.0.0.1"_s;
        QTest::newRow("no host") << u"socks://:10807"_s;
        QTest::newRow("not a URI") << u"socks://127.0.0.1 :10807"_s;
    }
    void unreadableAddressRunsNothing()
    {
        QFETCH(QString, address);
        NetworksetupProxy proxy;
        auto controller = controllerFor(proxy);
        const auto done = runToCompletion(controller->setSystemProxy(address));
        QVERIFY(done.finished);
        QCOMPARE(done.error, u"inbound proxy is not valid."_s);
        QVERIFY(m_networksetup->calls().isEmpty());
    }

    void callsOnOneBackendAreSerialised()
    {
        m_networksetup->setDelaySeconds(0.2);
        NetworksetupProxy proxy;
        // The switch-off is requested while the switch-on's first command still runs.
        auto on = proxy.switchOn(u"127.0.0.1"_s, 10807);
        auto off = proxy.switchOff();
        const auto onDone = runToCompletion(std::move(on));
        const auto offDone = runToCompletion(std::move(off));
        QVERIFY(onDone.ok());
        QVERIFY(offDone.ok());
        QCOMPARE(m_networksetup->calls(), (Calls{kWebOn, kSocksOn, kSocksOff, kWebOff}));
    }

    void failingCommandIsNoticed()
    {
        m_networksetup->setExitCode(4);
        NetworksetupProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        QVERIFY(on.finished);
        QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(on.exception));
        QVERIFY2(on.error.contains(u"exit code 4"_s), qPrintable(on.error));
        QCOMPARE(m_networksetup->calls(), Calls{kWebOn}); // the SOCKS command is not tried after a failure

        // Switching off tries both switches and still reports the failure.
        m_networksetup->clearCalls();
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        QVERIFY(off.exception);
        QCOMPARE(m_networksetup->calls(), (Calls{kSocksOff, kWebOff}));
    }

    void missingProgramFailsAtTheFirstCommand()
    {
        const QByteArray savedPath = qgetenv("PATH");
        QTemporaryDir empty;
        qputenv("PATH", QFile::encodeName(empty.path()));
        NetworksetupProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        qputenv("PATH", savedPath);
        QVERIFY(on.finished);
        QVERIFY2(on.error.contains(u"networksetup"_s) && on.error.contains(u"PATH"_s), qPrintable(on.error));
    }

    void gsettingsSetsSocksHostAndPortBeforeManualMode()
    {
        if (QStandardPaths::findExecutable(u"gsettings"_s).isEmpty())
            QSKIP("gsettings is not installed (package libglib2.0-bin)");
        // An isolated settings store: the machine's real proxy settings are never touched.
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(u"xdg-config"_s)));
        if (gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s).isEmpty())
            QSKIP("the org.gnome.system.proxy schema is not installed (package gsettings-desktop-schemas)");

        // A recording wrapper in front of the real tool shows the order of the writes.
        const QString wrapperDir = m_dir.filePath(u"gsettings-wrapper"_s);
        QDir().mkpath(wrapperDir);
        const QString realTool = QStandardPaths::findExecutable(u"gsettings"_s);
        QFile wrapper(QDir(wrapperDir).filePath(u"gsettings"_s));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        wrapper.write("#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(wrapperDir) + "/calls'\nexec '"
                      + QFile::encodeName(realTool) + "' \"$@\"\n");
        wrapper.close();
        wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QByteArray savedPath = qgetenv("PATH");
        prependToPath(wrapperDir);

        GsettingsProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        QVERIFY2(on.ok(), qPrintable(on.error));
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s), u"'manual'"_s);
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy.socks"_s, u"host"_s), u"'127.0.0.1'"_s);
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy.socks"_s, u"port"_s), u"10807"_s);

        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY2(off.ok(), qPrintable(off.error));
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s), u"'none'"_s);
        qputenv("PATH", savedPath);

        QFile calls(QDir(wrapperDir).filePath(u"calls"_s));
        QVERIFY(calls.open(QIODevice::ReadOnly));
        // Reads made by this test went through the wrapper too; only the writes matter.
        const QStringList written = QString::fromUtf8(calls.readAll()).split(u'\n', Qt::SkipEmptyParts).filter(QRegularExpression(u"^set "_s));
        QCOMPARE(written, (QStringList{u"set org.gnome.system.proxy.socks host '127.0.0.1'"_s,
                                       u"set org.gnome.system.proxy.socks port 10807"_s,
                                       u"set org.gnome.system.proxy mode 'manual'"_s,
                                       u"set org.gnome.system.proxy mode 'none'"_s}));
        QVERIFY2(QFile::exists(m_dir.filePath(u"xdg-config/glib-2.0/settings/keyfile"_s)),
                 "the settings must have gone to the isolated keyfile store");
    }
};

QTEST_GUILESS_MAIN(TestTunnelProxy)
#include "tst_tunnel_proxy.moc"
