// The system-proxy marker and the start-up recovery after an unclean end: real settings tools on
// an isolated store (gsettings keyfile backend) or stub tools on PATH, real processes for the core.
#include "CoreFixture.h"
#include "RecordingSystemTunnel.h"

#include <korvel/tunnel/linux/GsettingsProxy.h>
#include <korvel/tunnel/linux/KdeProxy.h>
#include <korvel/tunnel/macos/NetworksetupProxy.h>
#include <korvel/tunnel/proxy_marker.h>
#include <korvel/tunnel/zeltrun.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// Base permissions for the stub tools: the owner may read and write, group and others get nothing.
// writeScript adds the execute bit on top.
const auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Runs the real gsettings tool and returns its trimmed standard output. The result is empty when
// the tool cannot start or reports only on standard error, and initTestCase() uses that to detect
// a missing schema. Strings come back in GVariant text form with their quotes, so a mode reads as
// 'none' and comparisons must include the quotes.
QString gsettings(const QStringList &arguments)
{
    QProcess process;
    process.start(u"gsettings"_s, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Writes an executable shell script, replacing an earlier one of that name. The file is closed
// before it is used, because Linux refuses to execute a file that is still open for writing.
void writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body);
    file.close();
    QVERIFY(file.setPermissions(kOwnerOnly | QFileDevice::ExeOwner));
}

// Runs a coroutine of the recovery with a bound on its time.
void recover(const QString &folder, SystemProxy &proxy, RecoveryProcessOps ops)
{
    // Blocks until the coroutine ends or the bound is reached, so the folder and the proxy, which
    // are passed by reference, outlive it in the normal case.
    const auto done = runToCompletion(recoverAfterUncleanEnd(folder, proxy, std::move(ops)));
    QVERIFY2(done.ok(), qPrintable(done.error));
}

// Process operations that never touch a real process; records what would have been stopped.
RecoveryProcessOps fakeProcesses(QStringList commandLine, QList<qint64> *terminated)
{
    // The command line is captured by value and given for whatever pid is asked. The list is
    // captured as a pointer, so the caller's list has to outlive the returned operations.
    // Answering true tells the recovery that the process was stopped.
    return {[commandLine](qint64) { return commandLine; },
            [terminated](qint64 pid) {
                terminated->append(pid);
                return true;
            }};
}

// A controller in whole-system mode with a stand-in privileged side; its core is the real one
// (through the xray adapter), its proxy switch a stub networksetup first on PATH until restorePath().
struct WholeSystemBed
{
    // Members are initialised in the order of their declaration below, not in the order of this
    // list. That order matters: savedPath reads PATH before pathSet changes it, and the controller
    // comes last because it takes the platform and the proxy.
    WholeSystemBed(const QString &support, const QString &bin)
        : coreFolder(QDir(support).filePath(u"core"_s))
        , adapterWritten(!writeXrayAdapter(coreFolder).isEmpty())
        , networksetup(bin)
        , pathSet((prependToPath(bin), true))
        , platform(coreFolder)
        , controller(nullptr, nullptr, platform, proxy, fixedFolder(support))
    {
        controller.setSystemTunnel(&systemTunnel);
    }
    // Restores PATH also when a failed check returns from the test early, so the stub folder does
    // not stay in front for later tests. Calling restorePath() by hand beforehand is harmless,
    // since it writes the same saved value again.
    ~WholeSystemBed() { restorePath(); }
    void restorePath() const { qputenv("PATH", savedPath); }

    // A core configuration with its SOCKS port on 127.0.0.1 and one outbound of that protocol.
    static QString config(quint16 port, const QString &outbound)
    {
        return uR"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":%1}],)"
               uR"("outbounds":[{"protocol":"%2"}]})"_s.arg(port).arg(outbound);
    }
    static SystemTunnelRequest request()
    {
        SystemTunnelRequest request;
        request.dns = u"192.0.2.53"_s;
        request.bypass = {{u"198.51.100.7"_s, 443}};
        return request;
    }

    QString coreFolder;
    // Turns an empty result of writeXrayAdapter into a flag, because a constructor cannot use
    // QVERIFY to fail the test. Tests check it before they start a core.
    bool adapterWritten;
    StubNetworksetup networksetup;
    // Has to stay declared above pathSet. If the two were swapped, the saved value would already
    // contain the stub folder and restorePath() would restore nothing.
    QByteArray savedPath = qgetenv("PATH");
    // Carries no information of its own. The comma expression in the constructor gives the PATH
    // change a fixed place in the initialisation order, after the stub and the saved value.
    bool pathSet;
    NetworksetupProxy proxy;
    FakeZeltrunPlatform platform;
    RecordingSystemTunnel systemTunnel;
    // Declared last, so it is destroyed first, while the platform, the proxy and the tunnel it was
    // given still exist.
    Zeltrun controller;
};

} // namespace

// All tests share one temporary directory and the environment set up in initTestCase(), while
// init() gives each run its own support folder. A test that puts another stub folder on PATH must
// put the old PATH back, or the following tests would run the wrong tools.
class TestTunnelRecovery : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The support folder of the current test or data row. The marker lives here, so a marker left
    // by one row cannot be found by the next.
    QString m_support;
    // True only if gsettings was found and could read the proxy mode. Tests that need the real
    // tool skip themselves when it is false.
    bool m_haveGsettings = false;

    // Writes the host and the port before the mode, so that when the mode becomes manual the
    // address behind it is already the intended one.
    void setSystemProxy(const QString &mode, const QString &host, int port)
    {
        gsettings({u"set"_s, u"org.gnome.system.proxy.socks"_s, u"host"_s, host});
        gsettings({u"set"_s, u"org.gnome.system.proxy.socks"_s, u"port"_s, QString::number(port)});
        gsettings({u"set"_s, u"org.gnome.system.proxy"_s, u"mode"_s, mode});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // An isolated settings store: the machine's real proxy settings are never touched.
        qputenv("GSETTINGS_BACKEND", "keyfile");
        // Both variables have to be set before the first gsettings call below. Child processes
        // inherit them, which covers the calls made by the test as well as those made by the proxy
        // backend.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(u"xdg-config"_s)));
        // Finding the program is not enough: without the org.gnome.system.proxy schema, the tool
        // prints its error to standard error and the answer is empty.
        m_haveGsettings = !QStandardPaths::findExecutable(u"gsettings"_s).isEmpty()
            && !gsettings({u"get"_s, u"org.gnome.system.proxy"_s, u"mode"_s}).isEmpty();
        QDir().mkpath(m_dir.filePath(u"bin"_s));
        // This folder stays in front of PATH for the whole run. Tests that build their
        // networksetup stub in it therefore need no PATH change of their own.
        prependToPath(m_dir.filePath(u"bin"_s));
    }

    void init()
    {
        // The name joins the function and the row, for example
        // "support-recoveryStopsOnlyOurLeftoverCoreour core". Tests without rows have no data tag,
        // and then nothing is appended.
        m_support = m_dir.filePath(u"support-%1"_s.arg(QTest::currentTestFunction()) + QTest::currentDataTag());
        QVERIFY(QDir().mkpath(m_support));
    }

    void markerIsOwnerOnlyAndReadsBack()
    {
        const ProxyMarker marker(m_support);
        // The fields are the host, the port, the core's pid and the path of its configuration.
        // Fields that are not given keep their defaults, and the comparison after reading covers
        // them too.
        const ProxyMarkerRecord record{u"127.0.0.1"_s, 10807, 4242, m_support + u"/config.json"_s};
        QVERIFY(marker.write(record));
        // Qt keeps owner, user, group and other in one hexadecimal digit each. The mask drops the
        // owner digit, so the result equals ReadUser | WriteUser only if group and others have no
        // permission at all.
        QCOMPARE(QFileInfo(marker.path()).permissions() & 0x0FFF, QFileDevice::ReadUser | QFileDevice::WriteUser);
        QCOMPARE(marker.read(), std::optional<ProxyMarkerRecord>(record));
        QVERIFY(marker.remove());
        QVERIFY(!marker.exists());
        QVERIFY(!marker.read());
    }

    // The proxy is switched off only while it still points at the recorded address.
    void recoveryTouchesOnlyOurProxy_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("expectedMode");
        QTest::addColumn<QString>("expectedLine");
        QTest::newRow("still ours") << u"manual"_s << u"127.0.0.1"_s << 10807 << u"'none'"_s
                                    << u"still pointed at 127.0.0.1:10807 and was switched off"_s;
        QTest::newRow("user proxy since") << u"manual"_s << u"10.1.2.3"_s << 3128 << u"'manual'"_s
                                          << u"no longer pointed at 127.0.0.1:10807 and was left as it is"_s;
        QTest::newRow("same host, other port") << u"manual"_s << u"127.0.0.1"_s << 1080 << u"'manual'"_s
                                               << u"was left as it is"_s;
        // Host and port match the marker here, yet the mode is not manual, so the stored address
        // is not in effect and the user's automatic setting must survive.
        QTest::newRow("automatic") << u"auto"_s << u"127.0.0.1"_s << 10807 << u"'auto'"_s << u"was left as it is"_s;
        QTest::newRow("off") << u"none"_s << u"127.0.0.1"_s << 10807 << u"'none'"_s << u"was left as it is"_s;
    }
    void recoveryTouchesOnlyOurProxy()
    {
        if (!m_haveGsettings)
            QSKIP("gsettings with the org.gnome.system.proxy schema is not installed");
        QFETCH(QString, mode);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, expectedMode);
        QFETCH(QString, expectedLine);
        setSystemProxy(mode, host, port);
        // Pid 0 with an empty configuration path records no core, so the test is about the proxy
        // alone and the list of stopped processes must stay empty.
        QVERIFY(ProxyMarker(m_support).write({u"127.0.0.1"_s, 10807, 0, QString()}));

        GsettingsProxy proxy;
        QList<qint64> terminated;
        ConsoleCapture console;
        recover(m_support, proxy, fakeProcesses({}, &terminated));

        QCOMPARE(gsettings({u"get"_s, u"org.gnome.system.proxy"_s, u"mode"_s}), expectedMode);
        // The host is compared in every row, including the one that is switched off: switching off
        // changes the mode and leaves the stored address in place. The added quotes match the form
        // gsettings prints.
        QCOMPARE(gsettings({u"get"_s, u"org.gnome.system.proxy.socks"_s, u"host"_s}), u'\'' + host + u'\'');
        // The marker goes also when the proxy was left alone. It has served its purpose once the
        // recovery has decided, and only a failed clean-up keeps it.
        QVERIFY(!ProxyMarker(m_support).exists());
        QVERIFY(terminated.isEmpty());
        // Exactly one line may report the recovery, whatever was decided, and it has to tell the
        // user which decision that was.
        const QStringList lines = console.lines().filter(u"Recovery after an unclean end"_s);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(expectedLine), qPrintable(lines.first()));
    }

    void noMarkerChangesNothing()
    {
        if (!m_haveGsettings)
            QSKIP("gsettings with the org.gnome.system.proxy schema is not installed");
        // The proxy is set to the very address the other tests record, and the fake process looks
        // like a core. Without a marker, neither is enough to let the recovery act or write a
        // line.
        setSystemProxy(u"manual"_s, u"127.0.0.1"_s, 10807);
        GsettingsProxy proxy;
        QList<qint64> terminated;
        ConsoleCapture console;
        recover(m_support, proxy, fakeProcesses({u"xray"_s}, &terminated));
        QCOMPARE(gsettings({u"get"_s, u"org.gnome.system.proxy"_s, u"mode"_s}), u"'manual'"_s);
        QVERIFY(console.lines().filter(u"Recovery"_s).isEmpty());
        QVERIFY(terminated.isEmpty());
    }

    void unreadableMarkerIsRemovedAndProxyLeftAlone()
    {
        QFile junk(ProxyMarker(m_support).path());
        QVERIFY(junk.open(QIODevice::WriteOnly));
        // The JSON is cut off and its host is a number, so no address can be taken from it. The
        // recovery then has nothing to compare the proxy with and must not run a single proxy
        // command.
        junk.write("{\"host\": 7");
        junk.close();
        StubNetworksetup networksetup(m_dir.filePath(u"bin"_s));
        // Clears the record before the recovery, so the check for no calls below covers this
        // recovery alone.
        networksetup.clearCalls();
        NetworksetupProxy proxy;
        QList<qint64> terminated;
        ConsoleCapture console;
        recover(m_support, proxy, fakeProcesses({u"xray"_s}, &terminated));
        QVERIFY(!ProxyMarker(m_support).exists());
        QVERIFY(networksetup.calls().isEmpty());
        QVERIFY(console.joined().contains(u"the marker was unreadable"_s));
    }

    // A switch-off that fails keeps the marker, so the next start tries again.
    void failedSwitchOffKeepsTheMarker()
    {
        const QString bin = m_dir.filePath(u"bin-failing"_s);
        QDir().mkpath(bin);
        writeScript(QDir(bin).filePath(u"networksetup"_s),
                    "case \"$1\" in -listallnetworkservices) printf 'An asterisk (*) denotes that a network service is disabled.\\nWi-Fi\\n' ;;\n"
                    "  -getsocksfirewallproxy) printf 'Enabled: Yes\\nServer: 127.0.0.1\\nPort: 10807\\n' ;; *) exit 3 ;; esac\n");
        const QByteArray savedPath = qgetenv("PATH");
        prependToPath(bin);
        QVERIFY(ProxyMarker(m_support).write({u"127.0.0.1"_s, 10807, 0, QString()}));
        NetworksetupProxy proxy;
        QList<qint64> terminated;
        ConsoleCapture console;
        recover(m_support, proxy, fakeProcesses({}, &terminated));
        // PATH is restored before the checks, because a failing QVERIFY returns at once and would
        // leave the failing stub in front for the tests that follow.
        qputenv("PATH", savedPath);
        QVERIFY(ProxyMarker(m_support).exists());
        QVERIFY(console.joined().contains(u"could not be switched off"_s));
    }

    // Each backend reads the SOCKS address back from its tool's answer.
    void backendsReadTheCurrentProxy_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port"); // 0: none
        // networksetup: the listing names the services; the second one's SOCKS proxy is asked too.
        const QByteArray listing = "[ \"$1\" = -listallnetworkservices ] && { printf 'An asterisk (*) denotes that a "
                                   "network service is disabled.\\n*Bluetooth PAN\\nWi-Fi\\nEthernet\\n'; exit 0; }\n";
        QTest::newRow("networksetup on")
            << u"networksetup"_s << listing + "printf 'Enabled: Yes\\nServer: 127.0.0.1\\nPort: 10807\\nAuthenticated Proxy Enabled: 0\\n'\n"
            << u"127.0.0.1"_s << 10807;
        // Wi-Fi answers No and Ethernet answers Yes, with the same server and port. A reader that
        // stopped at the first enabled-looking service, or looked only at the first service, would
        // miss the proxy.
        QTest::newRow("networksetup on for Ethernet only")
            << u"networksetup"_s
            << listing + "[ \"$2\" = Ethernet ] && e=Yes || e=No; printf \"Enabled: $e\\nServer: 127.0.0.1\\nPort: 10807\\n\"\n"
            << u"127.0.0.1"_s << 10807;
        // The tool still prints a server and a port when the proxy is off, so the Enabled line
        // decides and the expected result is no address.
        QTest::newRow("networksetup off")
            << u"networksetup"_s << listing + "printf 'Enabled: No\\nServer: 127.0.0.1\\nPort: 10807\\n'\n" << QString() << 0;
        // The stub picks its answer by the sixth argument, which has to be the key name. A change
        // in the order of arguments KdeProxy passes would make the stub print nothing.
        QTest::newRow("kde manual")
            << u"kde"_s
            << QByteArray("case \"$6\" in ProxyType) echo 1 ;; socksProxy) echo 'socks://127.0.0.1 10807' ;; esac\n")
            << u"127.0.0.1"_s << 10807;
        QTest::newRow("kde manual, host:port")
            << u"kde"_s << QByteArray("case \"$6\" in ProxyType) echo 1 ;; socksProxy) echo '10.0.0.2:1080' ;; esac\n")
            << u"10.0.0.2"_s << 1080;
        // The address stays stored while the proxy type says none, so the type has to be consulted
        // before the address counts.
        QTest::newRow("kde none")
            << u"kde"_s << QByteArray("case \"$6\" in ProxyType) echo 0 ;; socksProxy) echo 'socks://127.0.0.1 10807' ;; esac\n")
            << QString() << 0;
    }
    void backendsReadTheCurrentProxy()
    {
        QFETCH(QString, backend);
        QFETCH(QByteArray, script);
        QFETCH(QString, host);
        QFETCH(int, port);
        // The counter gives each row a folder of its own, bin-read-1, bin-read-2 and so on, so a
        // row never sees the tool another row wrote.
        static int folders = 0;
        const QString bin = m_dir.filePath(u"bin-read-%1"_s.arg(++folders));
        QDir().mkpath(bin);
        const bool kde = backend == u"kde"_s;
        writeScript(QDir(bin).filePath(kde ? u"kreadconfig6"_s : u"networksetup"_s), script);
        const QByteArray savedPath = qgetenv("PATH");
        prependToPath(bin);
        std::unique_ptr<SystemProxy> proxy;
        if (kde)
            proxy = std::make_unique<KdeProxy>();
        else
            proxy = std::make_unique<NetworksetupProxy>();
        const auto current = runToCompletion(proxy->currentSocksProxy());
        qputenv("PATH", savedPath);
        // Two layers are checked apart: the outer value says the coroutine returned without an
        // error, the inner optional says whether a proxy is set. No proxy is a valid answer and
        // not a failure.
        QVERIFY2(current.finished && current.value.has_value(), qPrintable(current.error));
        if (port == 0)
            QVERIFY(!current.value->has_value());
        else
            QCOMPARE(current.value->value_or(ProxyEndpoint{}), (ProxyEndpoint{host, quint16(port)}));
    }

    void coreIsRecognisedByCommandLine_data()
    {
        QTest::addColumn<QStringList>("commandLine");
        QTest::addColumn<bool>("ours");
        const QString config = u"/home/u/.local/share/korvel/config.json"_s;
        QTest::newRow("xray") << QStringList{u"/opt/korvel/xray"_s, u"run"_s, u"-c"_s, config} << true;
        // A script is run by its interpreter, so the core's name stands second, after /bin/sh. The
        // core that recoveryStopsOnlyOurLeftoverCore() starts has this form.
        QTest::newRow("launcher script") << QStringList{u"/bin/sh"_s, u"/usr/lib/korvel-vpn/bin/xray"_s, u"run"_s, u"-c"_s, config} << true;
        QTest::newRow("launcher became v2ray") << QStringList{u"/usr/bin/v2ray"_s, u"-config"_s, config} << true;
        // The program name matches but the configuration does not: another xray on the machine,
        // started by someone else, must not be stopped.
        QTest::newRow("other configuration") << QStringList{u"/opt/korvel/xray"_s, u"run"_s, u"-c"_s, u"/tmp/other.json"_s} << false;
        // A pid can be given to a new process after the core ended. The configuration path alone
        // is therefore not enough, the program has to match as well.
        QTest::newRow("pid reused by another program") << QStringList{u"/usr/bin/firefox"_s, config} << false;
        QTest::newRow("name only inside an argument") << QStringList{u"/usr/bin/vim"_s, u"xray"_s, u"/x"_s, config} << false;
        // An empty command line stands for a process that no longer exists, and it must not count
        // as a match.
        QTest::newRow("gone") << QStringList{} << false;
    }
    void coreIsRecognisedByCommandLine()
    {
        QFETCH(QStringList, commandLine);
        QFETCH(bool, ours);
        const QString config = u"/home/u/.local/share/korvel/config.json"_s;
        QCOMPARE(isOurCore(commandLine, config), ours);
    }

    // Real processes: the core left running is stopped, a stranger under the recorded pid is not.
    void recoveryStopsOnlyOurLeftoverCore_data()
    {
        QTest::addColumn<bool>("ours");
        QTest::newRow("our core") << true;
        QTest::newRow("another program") << false;
    }
    void recoveryStopsOnlyOurLeftoverCore()
    {
        QFETCH(bool, ours);
        const QString config = QDir(m_support).filePath(u"config.json"_s);
        const QString coreFolder = QDir(m_support).filePath(u"core"_s);
        QDir().mkpath(coreFolder);
        // Both rows run the same script with the same arguments, including the configuration path.
        // Only the file name differs, so the name alone decides whether the process is stopped.
        const QString program = QDir(coreFolder).filePath(ours ? u"xray"_s : u"sleeper"_s);
        // Ends on SIGTERM like the core (the trap runs between two short sleeps).
        writeScript(program, "trap 'exit 0' TERM\nwhile :; do sleep 0.2; done\n");

        QProcess leftover;
        leftover.start(program, {u"run"_s, u"-c"_s, config});
        QVERIFY(leftover.waitForStarted(5000));
        const qint64 pid = leftover.processId();
        // The recovery judges the process by its command line, so the test waits until the system
        // shows the script's path under this pid before it writes the marker.
        QTRY_VERIFY_WITH_TIMEOUT(systemProcessOps().commandLine(pid).contains(program), 5000);
        QVERIFY(ProxyMarker(m_support).write({u"127.0.0.1"_s, 10807, pid, config}));

        // Keeps the proxy part of the recovery on a stub while the process part works on a real
        // process.
        StubNetworksetup networksetup(m_dir.filePath(u"bin"_s));
        NetworksetupProxy proxy;
        ConsoleCapture console;
        recover(m_support, proxy, systemProcessOps());
        if (ours) {
            // The recovery's own event loop may already have seen it end.
            QTRY_VERIFY2_WITH_TIMEOUT(leftover.state() == QProcess::NotRunning, qPrintable(console.joined()), 5000);
            QVERIFY(console.joined().contains(u"(pid %1) was stopped"_s.arg(pid)));
        } else {
            // A timeout is the expected result: after 300 ms the stranger is still running, so it
            // was not sent a signal that ends it.
            QVERIFY(!leftover.waitForFinished(300));
            QVERIFY(!console.joined().contains(u"was stopped"_s));
            // The script loops for ever, so the test has to end it itself and wait for it before
            // the QProcess object is destroyed.
            leftover.kill();
            leftover.waitForFinished(5000);
        }
        QVERIFY(!ProxyMarker(m_support).exists());
    }

    // The controller writes the marker before pointing the proxy at the core and removes it only
    // once the proxy is off.
    void controllerKeepsTheMarkerWhileTheProxyIsOurs()
    {
        StubNetworksetup networksetup(m_dir.filePath(u"bin"_s));
        networksetup.setExitCode(0);
        NetworksetupProxy proxy;
        FakeZeltrunPlatform platform{std::nullopt};
        Zeltrun controller(nullptr, nullptr, platform, proxy, fixedFolder(m_support));
        const ProxyMarker marker(m_support);

        // Walks the marker through its life: switching on creates it, a failed switch-off leaves
        // it, and a successful one removes it. An empty address is the request to switch off.
        QVERIFY(runToCompletion(controller.setSystemProxy(u"socks://127.0.0.1:10807"_s)).ok());
        QVERIFY(marker.exists());
        QCOMPARE(QFileInfo(marker.path()).permissions() & 0x0FFF, QFileDevice::ReadUser | QFileDevice::WriteUser);
        const auto record = marker.read();
        QVERIFY(record);
        QCOMPARE(record->host, u"127.0.0.1"_s);
        QCOMPARE(record->port, quint16(10807));

        // From here the stub fails. The controller has to report the error and keep the marker,
        // because the proxy may still point at the core.
        networksetup.setExitCode(1);
        QVERIFY(!runToCompletion(controller.setSystemProxy(QString())).ok());
        QVERIFY2(marker.exists(), "a failed switch-off must leave the marker for the next start");

        networksetup.setExitCode(0);
        QVERIFY(runToCompletion(controller.setSystemProxy(QString())).ok());
        QVERIFY(!marker.exists());
    }

    // The marker says which mode was on; markers of clients before the whole-system mode still read.
    void markerRecordsTheMode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("wholeSystem");
        // A marker without a mode field is read as proxy mode, so wholeSystem is false and no
        // privileged clean-up is asked for.
        QTest::newRow("older client, no mode") << QByteArray(R"({"host":"127.0.0.1","port":10807,"pid":0,"config":""})") << false;
        QTest::newRow("proxy mode") << QByteArray(R"({"host":"127.0.0.1","port":10807,"pid":0,"config":"","mode":"systemProxy"})") << false;
        QTest::newRow("whole-system mode") << QByteArray(R"({"host":"127.0.0.1","port":10807,"pid":0,"config":"","mode":"wholeSystem"})") << true;
    }
    void markerRecordsTheMode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, wholeSystem);
        const ProxyMarker marker(m_support);
        QFile file(marker.path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        const auto record = marker.read();
        QVERIFY(record);
        QCOMPARE(record->port, quint16(10807));
        QCOMPARE(record->wholeSystem, wholeSystem);

        // Writes the same mode back with a pid and a configuration path and compares the whole
        // record, so a field lost in writing or reading would show.
        const ProxyMarkerRecord written{u"127.0.0.1"_s, 10807, 77, u"/c.json"_s, wholeSystem};
        QVERIFY(marker.write(written));
        QCOMPARE(marker.read(), std::optional<ProxyMarkerRecord>(written));
    }

    // With the whole-system mode recorded, the recovery first has the privileged side remove what is
    // left of it, before it looks at the proxy; a clean-up that fails keeps the marker for next time.
    // A kill switch's block of this boot is kept for the user (the marker with it); nothing of that
    // mode outlives a reboot, so a marker of another boot needs no clean-up.
    void recoveryCleansUpTheWholeSystemModeFirst_data()
    {
        QTest::addColumn<bool>("wholeSystem");
        QTest::addColumn<bool>("supported");
        QTest::addColumn<bool>("cleanupFails");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<QString>("boot"); // "this", "other", or none recorded (older clients)
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("markerKept");
        QTest::addColumn<bool>("blockKept");
        QTest::addColumn<QString>("line");
        // The clean-up is expected only if the marker records the whole-system mode, the system
        // supports it, no kill switch is recorded and the boot is not another one. A marker
        // without a boot id, as here, is treated like one of this boot.
        QTest::newRow("whole-system mode") << true << true << false << false << QString() << QStringList{u"cleanup"_s}
                                           << false << false << u"what was left of the whole-system mode was removed"_s;
        QTest::newRow("whole-system mode, this boot") << true << true << false << false << u"this"_s
                                                      << QStringList{u"cleanup"_s} << false << false
                                                      << u"what was left of the whole-system mode was removed"_s;
        // The marker is kept although the proxy part had nothing left to do: one unfinished part
        // is enough to need another try. The reason given by the privileged side appears in the
        // line.
        QTest::newRow("clean-up fails") << true << true << true << false << QString() << QStringList{u"cleanup"_s} << true
                                        << false
                                        << u"what is left of the whole-system mode could not be removed (pkexec is not installed)"_s;
        QTest::newRow("proxy mode") << false << true << false << false << QString() << QStringList{} << false << false
                                    << u"the system proxy"_s;
        QTest::newRow("no whole-system mode here") << true << false << false << false << QString() << QStringList{}
                                                   << false << false << u"this system has none to clean up"_s;
        // The block is still in force in this boot, so the recovery reports it through blockKept
        // and asks for no clean-up, which would lift it without the user's decision.
        QTest::newRow("kill switch, this boot") << true << true << false << true << u"this"_s << QStringList{} << true
                                                << true << u"the kill switch's block was kept"_s;
        QTest::newRow("kill switch, before a reboot") << true << true << false << true << u"other"_s << QStringList{}
                                                      << false << false << u"before a reboot"_s;
        QTest::newRow("whole-system mode, before a reboot") << true << true << false << false << u"other"_s
                                                            << QStringList{} << false << false << u"before a reboot"_s;
        // Without support for the mode there can be no block to keep, so this outweighs the
        // recorded kill switch and the marker is removed.
        QTest::newRow("kill switch, no whole-system mode here") << true << false << false << true << u"this"_s
                                                                << QStringList{} << false << false
                                                                << u"this system has none to clean up"_s;
    }
    void recoveryCleansUpTheWholeSystemModeFirst()
    {
        QFETCH(bool, wholeSystem);
        QFETCH(bool, supported);
        QFETCH(bool, cleanupFails);
        QFETCH(bool, killSwitch);
        QFETCH(QString, boot);
        QFETCH(QStringList, calls);
        QFETCH(bool, markerKept);
        QFETCH(bool, blockKept);
        QFETCH(QString, line);
        // Without a boot id, "this" would be recorded as an empty string and be the same as a
        // marker of an older client, so the rows that name a boot would prove nothing.
        if (currentBootId().isEmpty() && !boot.isEmpty())
            QSKIP("this system has no boot id");
        StubNetworksetup networksetup(m_dir.filePath(u"bin-cleanup"_s));
        const QByteArray savedPath = qgetenv("PATH");
        prependToPath(m_dir.filePath(u"bin-cleanup"_s));
        networksetup.clearCalls();
        const QString bootId = boot == u"this"_s ? currentBootId() : boot == u"other"_s ? u"0-earlier-boot"_s : QString();
        // After the four basic fields come the mode, one field left at its default, the kill
        // switch and the boot id. "0-earlier-boot" only has to differ from the current id.
        QVERIFY(ProxyMarker(m_support).write({u"127.0.0.1"_s, 10807, 0, QString(), wholeSystem, {}, killSwitch, bootId}));

        // Notes how many proxy commands had run when the clean-up was asked.
        struct Tunnel : RecordingSystemTunnel
        {
            using RecordingSystemTunnel::RecordingSystemTunnel;
            std::function<int()> proxyCommands;
            // Stays at -1 if the clean-up is never asked, which keeps that case apart from a
            // clean-up asked before the first proxy command, recorded as 0.
            int proxyCommandsAtCleanup = -1;
            QCoro::Task<> cleanUpLeftovers() override
            {
                // Counts before handing over to the base class, whose call may fail when
                // failNext() was used.
                proxyCommandsAtCleanup = proxyCommands();
                co_await RecordingSystemTunnel::cleanUpLeftovers();
            }
        } systemTunnel(supported);
        systemTunnel.proxyCommands = [&networksetup] { return int(networksetup.calls().size()); };
        if (cleanupFails)
            systemTunnel.failNext(u"pkexec is not installed"_s);

        NetworksetupProxy proxy;
        ConsoleCapture console;
        QList<qint64> terminated;
        const auto done = runToCompletion(
            recoverAfterUncleanEnd(m_support, proxy, fakeProcesses({}, &terminated), &systemTunnel));
        qputenv("PATH", savedPath);
        QVERIFY2(done.ok(), qPrintable(done.error));
        QCOMPARE(done.value->blockKept, blockKept);
        QCOMPARE(systemTunnel.calls(), calls);
        // Zero proxy commands at the time of the clean-up proves the order: the interception is
        // removed before the proxy is looked at.
        if (!calls.isEmpty())
            QCOMPARE(systemTunnel.proxyCommandsAtCleanup, 0);
        QCOMPARE(ProxyMarker(m_support).exists(), markerKept);
        const QStringList lines = console.lines().filter(u"Recovery after an unclean end"_s);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(line), qPrintable(lines.first()));
    }

    // The controller records the mode in the marker while the tunnel is on; a whole-system mode that
    // could not be taken down keeps the marker, and the next start's recovery cleans up.
    void controllerKeepsTheMarkerWhileTheWholeSystemModeMayBeLeft()
    {
        WholeSystemBed bed(m_support, m_dir.filePath(u"bin-mode"_s));
        QVERIFY(bed.adapterWritten);
        // A core of its own on a free port: no other test's port is touched.
        const quint16 port = freeLocalPort();
        const auto started = runToCompletion(
            bed.controller.startV2Ray(WholeSystemBed::config(port, u"freedom"_s), ConnectionType::wholeSystem,
                                      WholeSystemBed::request()));
        QVERIFY2(started.ok(), qPrintable(started.error));
        // The request was built without a SOCKS port, so this value shows that the controller took
        // it from the configuration.
        QCOMPARE(bed.systemTunnel.lastRequest().value_or(SystemTunnelRequest{}).socksPort, port);
        QVERIFY(ProxyMarker(m_support).read().value_or(ProxyMarkerRecord{}).wholeSystem);

        // Makes the next call to the tunnel fail, which is the "down" that stopV2Ray() sends.
        bed.systemTunnel.failNext(u"the system helper did not answer in time"_s);
        ConsoleCapture console;
        // The stop itself succeeds, since the core does end. The failed switch-off is shown in the
        // console and by the marker that stays.
        QVERIFY(runToCompletion(bed.controller.stopV2Ray()).ok());
        bed.restorePath();
        QVERIFY(!bed.controller.isCoreRunning());
        QCOMPARE(bed.systemTunnel.calls().last(), u"down"_s);
        QVERIFY(console.joined().contains(u"The whole-system mode could not be switched off"_s));
        const auto kept = ProxyMarker(m_support).read();
        QVERIFY2(kept && kept->wholeSystem, "the marker stays for the next start to clean up");

        RecordingSystemTunnel nextRun;
        QList<qint64> terminated;
        QVERIFY(runToCompletion(recoverAfterUncleanEnd(m_support, bed.proxy, fakeProcesses({}, &terminated), &nextRun)).ok());
        QCOMPARE(nextRun.calls(), QStringList{u"cleanup"_s});
        QVERIFY(!ProxyMarker(m_support).exists());
    }

    // The privileged side is asked while the core starts. A core that ends before it listens: the
    // start fails, the interception it asked for is taken down again, and nothing is left.
    void wholeSystemStartWhoseCoreNeverListensTakesTheInterceptionDown()
    {
        WholeSystemBed bed(m_support, m_dir.filePath(u"bin-never"_s));
        QVERIFY(bed.adapterWritten);
        // The core refuses an outbound it does not know and ends before opening its port.
        const auto started = runToCompletion(
            bed.controller.startV2Ray(WholeSystemBed::config(freeLocalPort(), u"no-such-protocol"_s),
                                      ConnectionType::wholeSystem, WholeSystemBed::request()));
        bed.restorePath();
        QVERIFY(!started.ok());
        QVERIFY(!bed.controller.isCoreRunning());
        // Exactly one "up" and one "down", in that order: the request went out while the core was
        // starting, and the failed start took it back once.
        QCOMPARE(bed.systemTunnel.calls().size(), 2);
        QVERIFY(bed.systemTunnel.calls().first().startsWith(u"up "_s));
        QCOMPARE(bed.systemTunnel.calls().last(), u"down"_s);
        QVERIFY(!bed.systemTunnel.isUp());
        QVERIFY2(bed.networksetup.calls().isEmpty(), "the proxy was never switched");
        QVERIFY(!ProxyMarker(m_support).exists());
    }
};

// The coroutines and processes need a Qt event loop but no display, so the guiless main function
// is enough.
QTEST_GUILESS_MAIN(TestTunnelRecovery)
#include "tst_tunnel_recovery.moc"
