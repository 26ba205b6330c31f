#include "CoreFixture.h"
#include "ReadOnlyFolder.h"

#include <korvel/tunnel/errors.h>
#include <korvel/tunnel/linux/GsettingsProxy.h>
#include <korvel/tunnel/macos/NetworksetupProxy.h>
#include <korvel/tunnel/zeltrun.h>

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

const QStringList kListing{u"-listallnetworkservices"_s};

// The pair of commands that points a service at the core, and the pair that switches it off.
Calls onCalls(const QString &service)
{
    return {{u"-setwebproxy"_s, service, u"127.0.0.1"_s, u"10807"_s},
            {u"-setsocksfirewallproxy"_s, service, u"127.0.0.1"_s, u"10807"_s}};
}
Calls offCalls(const QString &service)
{
    return {{u"-setsocksfirewallproxystate"_s, service, u"off"_s}, {u"-setwebproxystate"_s, service, u"off"_s}};
}

const QStringList kWebOn = onCalls(u"Wi-Fi"_s).at(0);
const QStringList kSocksOn = onCalls(u"Wi-Fi"_s).at(1);
const QStringList kSocksOff = offCalls(u"Wi-Fi"_s).at(0);
const QStringList kWebOff = offCalls(u"Wi-Fi"_s).at(1);

// The store as the desktop, a separate process, sees it.
QString gsettingsGet(const QString &schema, const QString &key)
{
    QProcess process;
    process.start(u"gsettings"_s, {u"get"_s, schema, key});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool gsettingsSet(const QString &schema, const QString &key, const QString &value)
{
    QProcess process;
    process.start(u"gsettings"_s, {u"set"_s, schema, key, value});
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestTunnelProxy : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<StubNetworksetup> m_networksetup;
    FakeZeltrunPlatform m_platform{std::nullopt};

    // The GNOME tests read the store through the gsettings tool, from a key file store in m_dir.
    void requireGnomeStore()
    {
        if (QStandardPaths::findExecutable(u"gsettings"_s).isEmpty())
            QSKIP("gsettings is not installed (package libglib2.0-bin)");
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(u"xdg-config"_s)));
        if (gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s).isEmpty())
            QSKIP("the org.gnome.system.proxy schema is not installed (package gsettings-desktop-schemas)");
    }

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
        m_networksetup->setServices({u"Wi-Fi"_s});
        m_networksetup->setFailingService(QString());
    }

    void networksetupRunsTheCommandsInOrder_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<Calls>("expected");
        QTest::newRow("on: web then SOCKS") << QStringList{u"socks://127.0.0.1:10807"_s} << Calls{kListing, kWebOn, kSocksOn};
        QTest::newRow("off: SOCKS then web") << QStringList{QString()} << Calls{kListing, kSocksOff, kWebOff};
        QTest::newRow("off twice runs the pair twice")
            << QStringList{QString(), QString()} << Calls{kListing, kSocksOff, kWebOff, kListing, kSocksOff, kWebOff};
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

    // Every enabled service the listing names is pointed at the core and switched off again.
    void everyEnabledServiceIsSwitched_data()
    {
        QTest::addColumn<QStringList>("services"); // as listed; "*" marks a disabled one
        QTest::addColumn<int>("listingExit");
        QTest::addColumn<Calls>("onExpected");
        QTest::addColumn<bool>("onSucceeds");
        QTest::addColumn<Calls>("offExpected");
        const QString wifi = u"Wi-Fi"_s;
        const QString ethernet = u"Ethernet"_s;
        const QString usb = u"USB 10/100/1000 LAN"_s;
        QTest::newRow("Wi-Fi only") << QStringList{wifi} << 0 << Calls{kListing} + onCalls(wifi) << true
                                    << Calls{kListing} + offCalls(wifi);
        QTest::newRow("Wi-Fi and Ethernet")
            << QStringList{wifi, ethernet} << 0 << Calls{kListing} + onCalls(wifi) + onCalls(ethernet) << true
            << Calls{kListing} + offCalls(wifi) + offCalls(ethernet);
        QTest::newRow("one disabled service")
            << QStringList{wifi, u"*Thunderbolt Bridge"_s, usb} << 0 << Calls{kListing} + onCalls(wifi) + onCalls(usb)
            << true << Calls{kListing} + offCalls(wifi) + offCalls(usb);
        QTest::newRow("every service disabled")
            << QStringList{u"*Wi-Fi"_s} << 0 << Calls{kListing} << false << Calls{kListing};
        QTest::newRow("listing fails") << QStringList{wifi} << 1 << Calls{kListing} << false << Calls{kListing};
    }
    void everyEnabledServiceIsSwitched()
    {
        QFETCH(QStringList, services);
        QFETCH(int, listingExit);
        QFETCH(Calls, onExpected);
        QFETCH(bool, onSucceeds);
        QFETCH(Calls, offExpected);
        m_networksetup->setServices(services, listingExit);
        NetworksetupProxy proxy;

        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        QVERIFY(on.finished);
        QCOMPARE(on.ok(), onSucceeds);
        if (!onSucceeds)
            QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(on.exception));
        QCOMPARE(m_networksetup->calls(), onExpected);

        m_networksetup->clearCalls();
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        QCOMPARE(off.ok(), listingExit == 0);
        QCOMPARE(m_networksetup->calls(), offExpected);
    }

    // One service that refuses does not stop the others from being switched off; the failure is
    // still reported, so the caller knows the switch-off was not complete.
    void switchOffGoesOnPastAFailingService()
    {
        m_networksetup->setServices({u"Wi-Fi"_s, u"Ethernet"_s, u"Thunderbolt Bridge"_s});
        NetworksetupProxy proxy;
        QVERIFY(runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807)).ok());
        m_networksetup->clearCalls();
        m_networksetup->setFailingService(u"Ethernet"_s);
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(off.exception));
        QCOMPARE(m_networksetup->calls(), Calls{kListing} + offCalls(u"Wi-Fi"_s) + offCalls(u"Ethernet"_s)
                                              + offCalls(u"Thunderbolt Bridge"_s));
    }

    // A service pointed at the core is switched off even when the listing no longer names it as
    // enabled, or cannot be had at all.
    void switchOffReachesEveryServicePointed_data()
    {
        QTest::addColumn<QStringList>("servicesAfter");
        QTest::addColumn<int>("listingExit");
        QTest::addColumn<Calls>("offExpected");
        QTest::newRow("Ethernet disabled while connected")
            << QStringList{u"Wi-Fi"_s, u"*Ethernet"_s} << 0
            << Calls{kListing} + offCalls(u"Wi-Fi"_s) + offCalls(u"Ethernet"_s);
        QTest::newRow("listing fails") << QStringList{u"Wi-Fi"_s} << 1
                                       << Calls{kListing} + offCalls(u"Wi-Fi"_s) + offCalls(u"Ethernet"_s);
    }
    void switchOffReachesEveryServicePointed()
    {
        QFETCH(QStringList, servicesAfter);
        QFETCH(int, listingExit);
        QFETCH(Calls, offExpected);
        m_networksetup->setServices({u"Wi-Fi"_s, u"Ethernet"_s});
        NetworksetupProxy proxy;
        QVERIFY(runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807)).ok());
        m_networksetup->clearCalls();
        m_networksetup->setServices(servicesAfter, listingExit);
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        QCOMPARE(off.ok(), listingExit == 0);
        QCOMPARE(m_networksetup->calls(), offExpected);
    }

    void listingIsRead_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QStringList>("enabled");
        const QString header = u"An asterisk (*) denotes that a network service is disabled.\n"_s;
        QTest::newRow("header only") << header << QStringList();
        QTest::newRow("nothing") << QString() << QStringList();
        QTest::newRow("names with spaces and slashes")
            << header + u"USB 10/100/1000 LAN\nThunderbolt Bridge\n"_s
            << QStringList{u"USB 10/100/1000 LAN"_s, u"Thunderbolt Bridge"_s};
        QTest::newRow("disabled, blank lines and CRLF")
            << header + u"*Bluetooth PAN\r\n\nWi-Fi\r\n  \niPhone USB\n"_s << QStringList{u"Wi-Fi"_s, u"iPhone USB"_s};
        QTest::newRow("an asterisk inside a name") << header + u"Wi-Fi *2\n"_s << QStringList{u"Wi-Fi *2"_s};
    }
    void listingIsRead()
    {
        QFETCH(QString, listing);
        QFETCH(QStringList, enabled);
        QCOMPARE(NetworksetupProxy::enabledServices(listing), enabled);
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
        QCOMPARE(m_networksetup->calls(), (Calls{kListing, kWebOn, kSocksOn, kListing, kSocksOff, kWebOff}));
    }

    void failingCommandIsNoticed()
    {
        m_networksetup->setExitCode(4);
        NetworksetupProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        QVERIFY(on.finished);
        QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(on.exception));
        QVERIFY2(on.error.contains(u"exit code 4"_s), qPrintable(on.error));
        QCOMPARE(m_networksetup->calls(), (Calls{kListing, kWebOn})); // the SOCKS command is not tried after a failure

        // Switching off tries both switches and still reports the failure.
        m_networksetup->clearCalls();
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        QVERIFY(off.exception);
        QCOMPARE(m_networksetup->calls(), (Calls{kListing, kSocksOff, kWebOff}));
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

    // GNOME's settings in an isolated key file store: the machine's real proxy settings are never touched.
    void gsettingsSwitchesInOneChange_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("the core's listener") << u"127.0.0.1"_s << 10807;
        QTest::newRow("quotes and backslashes stay plain text") << u"it's\\a \"host\""_s << 1;
        QTest::newRow("highest port") << u"::1"_s << 65535;
    }
    void gsettingsSwitchesInOneChange()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        requireGnomeStore();
        QVERIFY(gsettingsSet(u"org.gnome.system.proxy.socks"_s, u"host"_s, u"'10.9.9.9'"_s));
        QVERIFY(gsettingsSet(u"org.gnome.system.proxy"_s, u"mode"_s, u"'none'"_s));

        GsettingsProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(host, quint16(port)));
        QVERIFY2(on.ok(), qPrintable(on.error));
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s), u"'manual'"_s);
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy.socks"_s, u"port"_s), QString::number(port));
        // What the desktop (a separate process) reads back is what was asked for, and what the recovery reads.
        const auto current = runToCompletion(proxy.currentSocksProxy());
        QVERIFY2(current.finished && current.value, qPrintable(current.error));
        QCOMPARE(*current.value, (std::optional<ProxyEndpoint>(ProxyEndpoint{host, quint16(port)})));

        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY2(off.ok(), qPrintable(off.error));
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s), u"'none'"_s);
        const auto afterOff = runToCompletion(proxy.currentSocksProxy());
        QVERIFY(afterOff.finished && afterOff.value);
        QCOMPARE(*afterOff.value, std::optional<ProxyEndpoint>());
        QVERIFY2(QFile::exists(m_dir.filePath(u"xdg-config/glib-2.0/settings/keyfile"_s)),
                 "the settings must have gone to the isolated keyfile store");
    }

    // A store that cannot take the change fails the switch-on and keeps every value as it was:
    // never "manual" with a stale address, never the address half written.
    void gsettingsStoreThatCannotWriteKeepsTheOldSettings()
    {
        requireGnomeStore();
        QVERIFY(gsettingsSet(u"org.gnome.system.proxy.socks"_s, u"host"_s, u"'10.9.9.9'"_s));
        QVERIFY(gsettingsSet(u"org.gnome.system.proxy.socks"_s, u"port"_s, u"3128"_s));
        QVERIFY(gsettingsSet(u"org.gnome.system.proxy"_s, u"mode"_s, u"'none'"_s));
        GsettingsProxy proxy;
        {
            const ReadOnlyFolder readOnly(m_dir.filePath(u"xdg-config/glib-2.0/settings"_s));
            QVERIFY2(readOnly.holds(), "the settings folder could not be made read-only");
            const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
            QVERIFY(on.finished);
            QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(on.exception));
        }
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s), u"'none'"_s);
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy.socks"_s, u"host"_s), u"'10.9.9.9'"_s);
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy.socks"_s, u"port"_s), u"3128"_s);
    }

    void gsettingsWithoutSchemaSaysWhatIsMissing()
    {
        requireGnomeStore();
        const QByteArray savedDataDirs = qgetenv("XDG_DATA_DIRS");
        const QString empty = m_dir.filePath(u"no-schemas"_s);
        QVERIFY(QDir().mkpath(empty));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(empty));
        GsettingsProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        const auto off = runToCompletion(proxy.switchOff());
        const auto current = runToCompletion(proxy.currentSocksProxy());
        if (savedDataDirs.isNull())
            qunsetenv("XDG_DATA_DIRS");
        else
            qputenv("XDG_DATA_DIRS", savedDataDirs);
        for (const QString &error : {on.error, off.error, current.error})
            QVERIFY2(error.contains(u"org.gnome.system.proxy"_s) && error.contains(u"not installed"_s), qPrintable(error));
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s), u"'none'"_s);
    }
};

QTEST_GUILESS_MAIN(TestTunnelProxy)
#include "tst_tunnel_proxy.moc"
