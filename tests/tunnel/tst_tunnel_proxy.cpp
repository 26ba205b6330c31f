/*
 * Checks how the system proxy is switched on, switched off and put back, without touching the
 * machine's own settings. The networksetup backend runs against a stub program placed first on
 * PATH, which records each call's arguments and keeps proxies per service, so a test can compare
 * both the exact command sequence and the resulting state. The GNOME backend runs against a key
 * file store in a temporary folder, and the separate gsettings tool sets up and reads back values
 * there. The stub, the folder and the process environment are shared by the tests, so init()
 * resets the stub before each run and changes to the environment are undone before anything is
 * checked.
 */
#include "CoreFixture.h"
#include "ReadOnlyFolder.h"

#include <korvel/tunnel/errors.h>
#include <korvel/tunnel/linux/GsettingsProxy.h>
#include <korvel/tunnel/macos/NetworksetupProxy.h>
#include <korvel/tunnel/proxy_marker.h>
#include <korvel/tunnel/zeltrun.h>

#include <QDir>
#include <QJsonObject>
#include <QMap>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

using Calls = QList<QStringList>;

// A recorded call is the argument list without the program's name. Every non-empty sequence
// expected below starts with this one, because the backend asks which services exist before it
// reads or changes them.
const QStringList kListing{u"-listallnetworkservices"_s};

// The pair of commands that points a service at the core, and the pair that switches it off.
Calls onCalls(const QString &service)
{
    // Web comes first and SOCKS second, and the constants below pick the commands by that index.
    // The port is text here because it is compared with a command-line argument.
    return {{u"-setwebproxy"_s, service, u"127.0.0.1"_s, u"10807"_s},
            {u"-setsocksfirewallproxy"_s, service, u"127.0.0.1"_s, u"10807"_s}};
}
// What the service has is read before the first change.
Calls getCalls(const QString &service)
{
    // Same order as the switch-on pair: web at index 0, SOCKS at index 1.
    return {{u"-getwebproxy"_s, service}, {u"-getsocksfirewallproxy"_s, service}};
}
// The reverse order of switching on: SOCKS at index 0, web at index 1. These commands change only
// the on/off state, so the server and port written earlier stay on the service.
Calls offCalls(const QString &service)
{
    return {{u"-setsocksfirewallproxystate"_s, service, u"off"_s}, {u"-setwebproxystate"_s, service, u"off"_s}};
}

// The six constants name single commands out of the pairs above, for the default service.
// Reordering a pair in its helper silently swaps two of them, so keep the indices in step.
const QStringList kWebOn = onCalls(u"Wi-Fi"_s).at(0);
const QStringList kSocksOn = onCalls(u"Wi-Fi"_s).at(1);
const QStringList kSocksOff = offCalls(u"Wi-Fi"_s).at(0);
const QStringList kWebOff = offCalls(u"Wi-Fi"_s).at(1);
const QStringList kWebGet = getCalls(u"Wi-Fi"_s).at(0);
const QStringList kSocksGet = getCalls(u"Wi-Fi"_s).at(1);

using Setting = StubNetworksetup::ProxySetting;
// One service's proxies as the stub keeps them: {web, socks}.
using ServiceProxies = QList<Setting>;
using ProxiesByService = QMap<QString, ServiceProxies>;

// The store as the desktop, a separate process, sees it.
QString gsettingsGet(const QString &schema, const QString &key)
{
    // The tool inherits this process's environment, so it reads whichever store and schemas the
    // variables name at the time of the call. The answer is in GVariant text form: a string keeps
    // its quotes, as in 'none', while a number is bare, as in 3128. A tool that fails or cannot
    // start gives an empty string, because only standard output is returned.
    QProcess process;
    process.start(u"gsettings"_s, {u"get"_s, schema, key});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The value must be GVariant text, so a string carries its own single quotes inside the C++
// literal ("'none'") and a number does not ("3128").
bool gsettingsSet(const QString &schema, const QString &key, const QString &value)
{
    QProcess process;
    process.start(u"gsettings"_s, {u"set"_s, schema, key, value});
    // The exit code means something only after a normal exit, so a timeout, a failed start and a
    // crash are ruled out first.
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Restores an environment variable when it goes.
class ScopedEnvironment
{
public:
    // The old value is read in the initialiser list, before the body overwrites it. A null array
    // means the variable was not set at all, which the destructor tells apart from set but empty.
    ScopedEnvironment(const char *name, const QByteArray &value) : m_name(name), m_saved(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        if (m_saved.isNull())
            qunsetenv(m_name);
        else
            qputenv(m_name, m_saved);
    }
    // A copy would restore the variable a second time, possibly after somebody else had changed
    // it.
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object. Callers pass a literal or
    // the data of a QByteArray declared outside the guarded block.
    const char *m_name;
    QByteArray m_saved;
};

// The two proxy schemas under their real ids, each with the keys given, compiled into folder.
bool writeProxySchemas(const QString &folder, const QStringList &proxyKeys, const QStringList &socksKeys)
{
    // Builds the key elements for one schema. Only "port" is an integer with default 0; other
    // names become strings with an empty default. Leaving a name out of the list is how a test
    // makes a schema with a key missing.
    const auto keys = [](const QStringList &names) {
        QString xml;
        for (const QString &name : names) {
            const bool number = name == u"port"_s;
            xml += u"    <key name=\"%1\" type=\"%2\"><default>%3</default></key>\n"_s.arg(
                name, number ? u"i"_s : u"s"_s, number ? u"0"_s : u"''"_s);
        }
        return xml;
    };
    // Both key blocks go in with one arg() call, so text inserted for %1 is not searched again for
    // %2. The child element ties the SOCKS schema to its parent, as in the real pair.
    const QString xml = u"<schemalist>\n"
                        "  <schema id=\"org.gnome.system.proxy\" path=\"/system/proxy/\">\n%1"
                        "    <child name=\"socks\" schema=\"org.gnome.system.proxy.socks\"/>\n"
                        "  </schema>\n"
                        "  <schema id=\"org.gnome.system.proxy.socks\" path=\"/system/proxy/socks/\">\n%2"
                        "  </schema>\n"
                        "</schemalist>\n"_s.arg(keys(proxyKeys), keys(socksKeys));
    // glib-compile-schemas picks up only files whose names end in .gschema.xml.
    QFile file(QDir(folder).filePath(u"org.gnome.system.proxy.gschema.xml"_s));
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(xml.toUtf8()) < 0)
        return false;
    // Closed before the compiler starts, since buffered text would otherwise not yet be on disk
    // for the other process to read.
    file.close();
    QProcess compile;
    // Leaves a gschemas.compiled in the same folder, which is the file GIO loads; the XML alone
    // would have no effect.
    compile.start(u"glib-compile-schemas"_s, {folder});
    return compile.waitForFinished(10000) && compile.exitStatus() == QProcess::NormalExit && compile.exitCode() == 0;
}

} // namespace

// The macro specialises a template of Qt's, so it stands outside the namespaces and takes the
// type's full name.
Q_DECLARE_METATYPE(korvel::testing::StubNetworksetup::ProxySetting)

class TestTunnelProxy : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Made in initTestCase() once the folder is known to be valid. Declared after m_dir, so it is
    // destroyed before the folder is removed.
    std::unique_ptr<StubNetworksetup> m_networksetup;
    FakeZeltrunPlatform m_platform{std::nullopt};

    // The GNOME tests read the store through the gsettings tool, from a key file store in m_dir.
    void requireGnomeStore()
    {
        if (QStandardPaths::findExecutable(u"gsettings"_s).isEmpty())
            QSKIP("gsettings is not installed (package libglib2.0-bin)");
        // Set in this process, so the backend under test and the gsettings children share one
        // store. Both variables stay set for the tests that follow. The key file backend keeps its
        // file under XDG_CONFIG_HOME, in glib-2.0/settings/keyfile.
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(u"xdg-config"_s)));
        // An unset mode would still print its default, so an empty answer means that the tool
        // could not read the key at all.
        if (gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s).isEmpty())
            QSKIP("the org.gnome.system.proxy schema is not installed (package gsettings-desktop-schemas)");
    }

    // A controller whose only job here is the proxy step.
    std::unique_ptr<Zeltrun> controllerFor(SystemProxy &proxy)
    {
        // The controller is given the caller's proxy by reference, so callers declare the proxy
        // first and it is destroyed last. Only setSystemProxy() is called on the result.
        return std::make_unique<Zeltrun>(
            nullptr, nullptr, m_platform, proxy, fixedFolder(QString()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_networksetup = std::make_unique<StubNetworksetup>(m_dir.filePath(u"bin"_s));
        // At the front of PATH, so that the stub is found even on a Mac, which has a networksetup
        // of its own.
        prependToPath(m_dir.filePath(u"bin"_s));
    }

    // Qt Test runs this before every test function and again before every data row, so a failing
    // service, exit code or delay set by one row does not reach the next. A test starts with Wi-Fi
    // as the single enabled service and no recorded calls.
    void init()
    {
        m_networksetup->clearCalls();
        m_networksetup->setExitCode(0);
        m_networksetup->setDelaySeconds(0);
        m_networksetup->setServices({u"Wi-Fi"_s});
        m_networksetup->setFailingService(QString());
        m_networksetup->clearProxies();
    }

    void networksetupRunsTheCommandsInOrder_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<Calls>("expected");
        // Five calls: the listing, two reads, then two changes. The reads must come before the
        // changes, or they would return the core's address in place of the user's.
        QTest::newRow("on: what was there, then web, then SOCKS")
            << QStringList{u"socks://127.0.0.1:10807"_s} << Calls{kListing, kWebGet, kSocksGet, kWebOn, kSocksOn};
        QTest::newRow("off: SOCKS then web") << QStringList{QString()} << Calls{kListing, kSocksOff, kWebOff};
        // Nothing is skipped because the proxy is already off: two requests give 2 x 3 = 6 calls,
        // with a fresh listing each time.
        QTest::newRow("off twice runs the pair twice")
            << QStringList{QString(), QString()} << Calls{kListing, kSocksOff, kWebOff, kListing, kSocksOff, kWebOff};
    }
    void networksetupRunsTheCommandsInOrder()
    {
        QFETCH(QStringList, addresses);
        QFETCH(Calls, expected);
        NetworksetupProxy proxy;
        auto controller = controllerFor(proxy);
        // One controller and one backend serve all the addresses of a row, and each switch
        // completes before the next is requested.
        for (const QString &address : addresses) {
            const auto done = runToCompletion(controller->setSystemProxy(address));
            QVERIFY2(done.ok(), qPrintable(done.error));
        }
        QCOMPARE(m_networksetup->calls(), expected);
    }

    void unreadableAddressRunsNothing_data()
    {
        // Each row spoils the address in a single way; the last has a space before the colon.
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
        // Not even the listing is run, so the address is refused before the backend starts any
        // command.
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
        QTest::newRow("Wi-Fi only") << QStringList{wifi} << 0 << Calls{kListing} + getCalls(wifi) + onCalls(wifi) << true
                                    << Calls{kListing} + offCalls(wifi);
        // The reads for both services come before the first change to either: 1 listing + 4 reads
        // + 4 changes = 9 calls. A read that fails on the second service therefore leaves the
        // first one untouched.
        QTest::newRow("Wi-Fi and Ethernet")
            << QStringList{wifi, ethernet} << 0
            << Calls{kListing} + getCalls(wifi) + getCalls(ethernet) + onCalls(wifi) + onCalls(ethernet) << true
            << Calls{kListing} + offCalls(wifi) + offCalls(ethernet);
        QTest::newRow("one disabled service")
            << QStringList{wifi, u"*Thunderbolt Bridge"_s, usb} << 0
            << Calls{kListing} + getCalls(wifi) + getCalls(usb) + onCalls(wifi) + onCalls(usb) << true
            << Calls{kListing} + offCalls(wifi) + offCalls(usb);
        // With no service to point at the core, switching on is an error, while switching off has
        // nothing to do and succeeds.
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
        // Only looked at when a failure is expected: rethrowing a null exception pointer is
        // undefined behaviour.
        if (!onSucceeds)
            QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(on.exception));
        QCOMPARE(m_networksetup->calls(), onExpected);

        m_networksetup->clearCalls();
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        // Follows the listing's exit code and not onSucceeds: the row with every service disabled
        // fails to switch on but switches off without error.
        QCOMPARE(off.ok(), listingExit == 0);
        QCOMPARE(m_networksetup->calls(), offExpected);
    }

    // One service that refuses does not stop the others from being switched off; the failure is
    // still reported, so the caller knows the switch-off was not complete.
    void switchOffGoesOnPastAFailingService()
    {
        m_networksetup->setServices({u"Wi-Fi"_s, u"Ethernet"_s, u"Thunderbolt Bridge"_s});
        NetworksetupProxy proxy;
        // Must succeed before Ethernet is told to fail, so that the backend really has three
        // services to switch off.
        QVERIFY(runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807)).ok());
        m_networksetup->clearCalls();
        m_networksetup->setFailingService(u"Ethernet"_s);
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(off.exception));
        // Seven calls: the listing and a pair for each of three services. Ethernet gets its web
        // command although its SOCKS command was refused, and the service after it still gets
        // both.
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
        // With no listing to go by, the two services can come only from what this backend object
        // remembers of its own switch-on.
        QTest::newRow("listing fails") << QStringList{u"Wi-Fi"_s} << 1
                                       << Calls{kListing} + offCalls(u"Wi-Fi"_s) + offCalls(u"Ethernet"_s);
    }
    void switchOffReachesEveryServicePointed()
    {
        QFETCH(QStringList, servicesAfter);
        QFETCH(int, listingExit);
        QFETCH(Calls, offExpected);
        // Both are enabled while switching on; the listing changes only afterwards, as if the user
        // had edited the services during a connection.
        m_networksetup->setServices({u"Wi-Fi"_s, u"Ethernet"_s});
        NetworksetupProxy proxy;
        QVERIFY(runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807)).ok());
        m_networksetup->clearCalls();
        m_networksetup->setServices(servicesAfter, listingExit);
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        // A service that has become disabled is no error. A failed listing is still reported, even
        // though both remembered services were switched off.
        QCOMPARE(off.ok(), listingExit == 0);
        QCOMPARE(m_networksetup->calls(), offExpected);
    }

    // A proxy the user had set on a service comes back: on switch-off, and at the next start after
    // an unclean end, from what the switch-on handed over for the recovery marker.
    void usersOwnProxyComesBack_data()
    {
        QTest::addColumn<ProxiesByService>("before"); // the services listed, with their proxies
        QTest::addColumn<ProxiesByService>("after");  // as the switch-off leaves them
        QTest::addColumn<Calls>("putBack");           // the switch-off's calls after the listing
        QTest::addColumn<bool>("afterUncleanEnd");
        const QString wifi = u"Wi-Fi"_s;
        const QString ethernet = u"Ethernet"_s;
        const Setting none;
        const Setting web{true, u"proxy.example"_s, 8080};
        const Setting socks{true, u"10.0.0.6"_s, 1080};
        const Setting webKeptOff{false, u"10.0.0.5"_s, 3128};
        const Setting ours{true, u"127.0.0.1"_s, 10807};
        // One command is enough for a proxy that was on, because setting the address also switches
        // it on.
        const Calls webBack{{u"-setwebproxy"_s, wifi, u"proxy.example"_s, u"8080"_s}};
        const Calls socksBack{{u"-setsocksfirewallproxy"_s, wifi, u"10.0.0.6"_s, u"1080"_s}};
        // Setting the address switches the proxy on, so a proxy that was off with its server kept
        // needs the second command to be off again. The order matters: the other way round would
        // leave it on.
        const Calls webKeptOffBack{{u"-setwebproxy"_s, wifi, u"10.0.0.5"_s, u"3128"_s},
                                   {u"-setwebproxystate"_s, wifi, u"off"_s}};
        // Each case is added twice, once for a normal switch-off and once for the recovery at the
        // next start, and both must issue the same commands.
        for (const bool unclean : {false, true}) {
            const char *how = unclean ? ", after an unclean end" : "";
            // Wi-Fi had no SOCKS proxy, so that one is only switched off and keeps the core's
            // address in its fields; the web proxy gets its old server back with a single command.
            QTest::addRow("web proxy on%s", how) << ProxiesByService{{wifi, {web, none}}}
                                                 << ProxiesByService{{wifi, {web, Setting{false, u"127.0.0.1"_s, 10807}}}}
                                                 << Calls{kSocksOff} + webBack << unclean;
            QTest::addRow("SOCKS on, web off with its server kept%s", how)
                << ProxiesByService{{wifi, {webKeptOff, socks}}} << ProxiesByService{{wifi, {webKeptOff, socks}}}
                << socksBack + webKeptOffBack << unclean;
            // Each service is treated on its own: Wi-Fi gets the plain off pair, Ethernet gets
            // SOCKS off and then its web proxy back.
            QTest::addRow("only Ethernet had one%s", how)
                << ProxiesByService{{wifi, {none, none}}, {ethernet, {web, none}}}
                << ProxiesByService{{wifi, {Setting{false, u"127.0.0.1"_s, 10807}, Setting{false, u"127.0.0.1"_s, 10807}}},
                                    {ethernet, {web, Setting{false, u"127.0.0.1"_s, 10807}}}}
                << offCalls(wifi) + Calls{offCalls(ethernet).at(0), {u"-setwebproxy"_s, ethernet, u"proxy.example"_s, u"8080"_s}}
                << unclean;
            QTest::addRow("our own address left over, switched off%s", how)
                << ProxiesByService{{wifi, {Setting{false, u"127.0.0.1"_s, 10807}, none}}}
                << ProxiesByService{{wifi, {Setting{false, u"127.0.0.1"_s, 10807}, Setting{false, u"127.0.0.1"_s, 10807}}}}
                << Calls{kSocksOff, kWebOff} << unclean;
            // The core's own address found switched on is not taken for the user's setting.
            // Putting it back would leave the service pointing at a listener that is about to go,
            // so it is switched off instead.
            QTest::addRow("our own address left over%s", how)
                << ProxiesByService{{wifi, {ours, none}}}
                << ProxiesByService{{wifi, {Setting{false, u"127.0.0.1"_s, 10807}, Setting{false, u"127.0.0.1"_s, 10807}}}}
                << Calls{kSocksOff, kWebOff} << unclean;
        }
    }
    void usersOwnProxyComesBack()
    {
        QFETCH(ProxiesByService, before);
        QFETCH(ProxiesByService, after);
        QFETCH(Calls, putBack);
        QFETCH(bool, afterUncleanEnd);
        // The listing names Wi-Fi first, as the rows' calls expect.
        QStringList services = before.keys();
        // Comparing two bools with > sorts true first. The map's keys come as Ethernet, Wi-Fi and
        // leave as Wi-Fi, Ethernet; names that are both something else compare as equal.
        std::sort(services.begin(), services.end(), [](const QString &a, const QString &b) {
            return (a == u"Wi-Fi"_s) > (b == u"Wi-Fi"_s);
        });
        m_networksetup->setServices(services);
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            m_networksetup->setProxy(it.key(), u"web"_s, it.value().at(0));
            m_networksetup->setProxy(it.key(), u"socks"_s, it.value().at(1));
        }
        QTemporaryDir support;
        QVERIFY(support.isValid());
        // Written before the switch-on, so that the callback has a marker to add the replaced
        // settings to.
        QVERIFY(ProxyMarker(support.path()).write({u"127.0.0.1"_s, 10807, 0, QString()}));

        // Held by pointer so that the unclean-end rows can replace it, and with it everything the
        // backend remembers.
        auto proxy = std::make_unique<NetworksetupProxy>();
        int kept = 0;
        const auto on = runToCompletion(proxy->switchOn(u"127.0.0.1"_s, 10807, [&](const QJsonObject &replaced) {
            // Handed over before anything is changed.
            for (const QString &service : services)
                QCOMPARE(m_networksetup->proxy(service, u"web"_s), before.value(service).at(0));
            // A failed comparison above returns only from the lambda and skips this count, so the
            // check for exactly one call below ends the test as well.
            ++kept;
            QVERIFY(ProxyMarker(support.path()).keepReplaced(replaced));
        }));
        QVERIFY2(on.ok(), qPrintable(on.error));
        QCOMPARE(kept, 1);
        for (const QString &service : services) {
            QCOMPARE(m_networksetup->proxy(service, u"web"_s), (Setting{true, u"127.0.0.1"_s, 10807}));
            QCOMPARE(m_networksetup->proxy(service, u"socks"_s), (Setting{true, u"127.0.0.1"_s, 10807}));
        }

        m_networksetup->clearCalls();
        if (afterUncleanEnd) {
            // The client ended without switching off; the next start has only the marker.
            proxy = std::make_unique<NetworksetupProxy>();
            ConsoleCapture console;
            QVERIFY(runToCompletion(recoverAfterUncleanEnd(support.path(), *proxy, RecoveryProcessOps{})).ok());
            // The marker has to be gone after a successful recovery, or the next start would put
            // the old settings back over newer ones.
            QVERIFY(!ProxyMarker(support.path()).exists());
            const Calls calls = m_networksetup->calls();
            // The recovery reads the SOCKS proxy first to see that it is still ours.
            QVERIFY(calls.size() >= 2 && calls.first() == kListing);
            // Takes only what follows the last listing, which leaves out the recovery's own check.
            // In a sequence such as listing, read, listing, SOCKS off, web off, the last listing
            // is at index 2 and mid(3) gives the final pair.
            QCOMPARE(calls.mid(calls.lastIndexOf(kListing) + 1), putBack);
        } else {
            const auto off = runToCompletion(proxy->switchOff());
            QVERIFY2(off.ok(), qPrintable(off.error));
            QCOMPARE(m_networksetup->calls(), Calls{kListing} + putBack);
        }
        // The calls alone do not show the outcome, so the state the stub ended up with is compared
        // too.
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            QCOMPARE(m_networksetup->proxy(it.key(), u"web"_s), it.value().at(0));
            QCOMPARE(m_networksetup->proxy(it.key(), u"socks"_s), it.value().at(1));
        }

        // Put back once: a second switch-off only switches off.
        m_networksetup->clearCalls();
        // In the unclean-end rows this is the backend that ran the recovery, so a recovery must
        // also forget the old settings once it has used them. One service gives 3 calls, two give
        // 5.
        QVERIFY(runToCompletion(proxy->switchOff()).ok());
        Calls plainOff{kListing};
        for (const QString &service : services)
            plainOff += offCalls(service);
        QCOMPARE(m_networksetup->calls(), plainOff);
    }

    void listingIsRead_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QStringList>("enabled");
        // Contains an asterisk itself, though not at the start of the line, so it must be dropped
        // as a header and not as a disabled service.
        const QString header = u"An asterisk (*) denotes that a network service is disabled.\n"_s;
        QTest::newRow("header only") << header << QStringList();
        QTest::newRow("nothing") << QString() << QStringList();
        QTest::newRow("names with spaces and slashes")
            << header + u"USB 10/100/1000 LAN\nThunderbolt Bridge\n"_s
            << QStringList{u"USB 10/100/1000 LAN"_s, u"Thunderbolt Bridge"_s};
        // Of the five lines after the header, the one with a leading asterisk, the empty one and
        // the one of two spaces are dropped. The carriage return is cut from "Wi-Fi", which would
        // otherwise never match a real service name.
        QTest::newRow("disabled, blank lines and CRLF")
            << header + u"*Bluetooth PAN\r\n\nWi-Fi\r\n  \niPhone USB\n"_s << QStringList{u"Wi-Fi"_s, u"iPhone USB"_s};
        // Only a leading asterisk marks a disabled service.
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
        // Slows each command to 0.2 seconds, which leaves time to request the second switch while
        // the first is still at work.
        m_networksetup->setDelaySeconds(0.2);
        NetworksetupProxy proxy;
        // The switch-off is requested while the switch-on's first command still runs.
        auto on = proxy.switchOn(u"127.0.0.1"_s, 10807);
        auto off = proxy.switchOff();
        const auto onDone = runToCompletion(std::move(on));
        const auto offDone = runToCompletion(std::move(off));
        QVERIFY(onDone.ok());
        QVERIFY(offDone.ok());
        // All five calls of the switch-on come before the three of the switch-off. Interleaved, a
        // late switch-on command could leave a proxy on after the switch-off had finished.
        QCOMPARE(m_networksetup->calls(), (Calls{kListing, kWebGet, kSocksGet, kWebOn, kSocksOn, kListing, kSocksOff, kWebOff}));
    }

    void failingCommandIsNoticed()
    {
        // Does not affect the listing, whose exit code is set through setServices(). The first
        // command to fail is therefore the read of the web proxy.
        m_networksetup->setExitCode(4);
        NetworksetupProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        QVERIFY(on.finished);
        QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(on.exception));
        QVERIFY2(on.error.contains(u"exit code 4"_s), qPrintable(on.error));
        QCOMPARE(m_networksetup->calls(), (Calls{kListing, kWebGet})); // nothing is changed after a failure

        // Switching off tries both switches and still reports the failure.
        m_networksetup->clearCalls();
        const auto off = runToCompletion(proxy.switchOff());
        QVERIFY(off.finished);
        QVERIFY(off.exception);
        // Unlike switching on, which stops at the first failure, switching off carries on to the
        // web proxy after SOCKS has failed.
        QCOMPARE(m_networksetup->calls(), (Calls{kListing, kSocksOff, kWebOff}));
    }

    void missingProgramFailsAtTheFirstCommand()
    {
        const QByteArray savedPath = qgetenv("PATH");
        QTemporaryDir empty;
        qputenv("PATH", QFile::encodeName(empty.path()));
        NetworksetupProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        // Put back before the first check, because a failed QVERIFY returns at once and would
        // leave later tests without the stub on PATH.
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
        // The host is the text it's\a "host", with both kinds of quote and a backslash. It comes
        // back unchanged only if it is stored as a value and never pasted into GVariant text
        // unescaped. Port 1 is the lowest usable one.
        QTest::newRow("quotes and backslashes stay plain text") << u"it's\\a \"host\""_s << 1;
        // 65535 is the largest value a quint16 holds, so a signed 16-bit step on the way would
        // show up here.
        QTest::newRow("highest port") << u"::1"_s << 65535;
    }
    void gsettingsSwitchesInOneChange()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        requireGnomeStore();
        // An older host and mode are stored first, so a switch-on that wrote nothing could not
        // pass.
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
        // There are two layers: the outer value says that the read completed, the inner optional
        // whether a proxy is in force. After the switch-off the read still completes, but the
        // inner one is empty.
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
            // Read-only just for the switch-on. The folder is released at the end of the block,
            // before the values are read back and before later tests write to the store.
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

    // A schema of the right id found first, but without a key the client uses: every operation fails
    // with what is missing, instead of GIO aborting the client in the middle of a switch.
    void gsettingsSchemaWithoutKeyFailsClearly_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QStringList>("proxyKeys");
        QTest::addColumn<QStringList>("socksKeys");
        QTest::addColumn<QString>("missing");
        const QStringList mode{u"mode"_s, u"autoconfig-url"_s};
        QTest::newRow("no host, GSETTINGS_SCHEMA_DIR") << QByteArray("GSETTINGS_SCHEMA_DIR") << mode
                                                       << QStringList{u"port"_s} << u"host"_s;
        // The same missing key as the row above, but with the schema found through the data
        // folders instead of the schema folder variable.
        QTest::newRow("no host, XDG_DATA_DIRS") << QByteArray("XDG_DATA_DIRS") << mode << QStringList{u"port"_s}
                                                << u"host"_s;
        QTest::newRow("no port") << QByteArray("GSETTINGS_SCHEMA_DIR") << mode << QStringList{u"host"_s} << u"port"_s;
        QTest::newRow("no mode") << QByteArray("GSETTINGS_SCHEMA_DIR") << QStringList{u"autoconfig-url"_s}
                                 << QStringList{u"host"_s, u"port"_s} << u"mode"_s;
    }
    void gsettingsSchemaWithoutKeyFailsClearly()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QStringList, proxyKeys);
        QFETCH(QStringList, socksKeys);
        QFETCH(QString, missing);
        requireGnomeStore();
        if (QStandardPaths::findExecutable(u"glib-compile-schemas"_s).isEmpty())
            QSKIP("glib-compile-schemas is not installed (package libglib2.0-bin)");
        QVERIFY(gsettingsSet(u"org.gnome.system.proxy"_s, u"mode"_s, u"'none'"_s));
        QTemporaryDir data;
        const bool dataDirs = variable == "XDG_DATA_DIRS";
        // GSETTINGS_SCHEMA_DIR names the folder holding the compiled schemas, whereas
        // XDG_DATA_DIRS names a parent in which GIO looks under glib-2.0/schemas. The variable is
        // set to data.path() either way, so only the place of the files differs.
        const QString schemas = dataDirs ? data.filePath(u"glib-2.0/schemas"_s) : data.path();
        QVERIFY(writeProxySchemas(schemas, proxyKeys, socksKeys));

        // Declared outside the block so that the results outlive the changed environment. The
        // checks, and the gsettings call at the end, then run with the installed schemas again.
        Completion<void> on;
        Completion<void> off;
        Completion<std::optional<ProxyEndpoint>> current;
        {
            const ScopedEnvironment fixture(variable.constData(), QFile::encodeName(data.path()));
            GsettingsProxy proxy;
            on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
            off = runToCompletion(proxy.switchOff());
            current = runToCompletion(proxy.currentSocksProxy());
        }
        for (const auto &[name, error, exception] : {std::tuple{"on", on.error, on.exception},
                                                     std::tuple{"off", off.error, off.exception},
                                                     std::tuple{"read", current.error, current.exception}}) {
            // Checked before the rethrow, which needs a non-null pointer; the name tells which of
            // the three operations failed to report an error.
            QVERIFY2(exception, name);
            QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(exception));
            // The key is looked for with its quotes, so "host" must be named as a key and cannot
            // match by chance inside another word.
            QVERIFY2(error.contains(u"\"%1\""_s.arg(missing)) && error.contains(u"gsettings-desktop-schemas"_s),
                     qPrintable(error));
        }
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s), u"'none'"_s);
    }

    // GIO's store in this process's memory: the switch would read back its own write while no other
    // program sees a proxy. It is refused, naming the package that brings the real store.
    void gsettingsMemoryStoreIsRefused()
    {
        requireGnomeStore();
        QVERIFY(gsettingsSet(u"org.gnome.system.proxy"_s, u"mode"_s, u"'none'"_s));
        Completion<void> on;
        {
            // Ends with the block, which brings the key file store back; the last check then reads
            // the mode from there and not from memory.
            const ScopedEnvironment memory("GSETTINGS_BACKEND", "memory");
            GsettingsProxy proxy;
            on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        }
        QVERIFY(on.finished);
        QVERIFY_THROWS_EXCEPTION(SystemProxyError, std::rethrow_exception(on.exception));
        QVERIFY2(on.error.contains(u"dconf-gsettings-backend"_s), qPrintable(on.error));
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s), u"'none'"_s);
    }

    void gsettingsWithoutSchemaSaysWhatIsMissing()
    {
        requireGnomeStore();
        const QByteArray savedDataDirs = qgetenv("XDG_DATA_DIRS");
        const QString empty = m_dir.filePath(u"no-schemas"_s);
        QVERIFY(QDir().mkpath(empty));
        // With an empty folder as the only data folder, GIO finds no schemas there.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(empty));
        GsettingsProxy proxy;
        const auto on = runToCompletion(proxy.switchOn(u"127.0.0.1"_s, 10807));
        const auto off = runToCompletion(proxy.switchOff());
        const auto current = runToCompletion(proxy.currentSocksProxy());
        // Restored before any check can return early, and because the gsettings call at the end
        // needs the installed schema to answer.
        if (savedDataDirs.isNull())
            qunsetenv("XDG_DATA_DIRS");
        else
            qputenv("XDG_DATA_DIRS", savedDataDirs);
        for (const QString &error : {on.error, off.error, current.error})
            QVERIFY2(error.contains(u"org.gnome.system.proxy"_s) && error.contains(u"not installed"_s), qPrintable(error));
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s), u"'none'"_s);
    }
};

// Gives the tests an event loop to wait for child processes on, without needing a display.
QTEST_GUILESS_MAIN(TestTunnelProxy)
#include "tst_tunnel_proxy.moc"
