// The whole-system mode against the proxy mode, in the namespace test network (root only):
//   system_connect_ratio     start → first byte for a program that ignores the proxy settings,
//                            whole-system mode, against a program that follows them in proxy mode
//   system_throughput_ratio  a 32 MiB download through the tunnel in whole-system mode, against the
//                            same download through the core's SOCKS port
//   system_udp_rtt_ratio     the median round trip of a 32-byte UDP echo to the site in whole-system
//                            mode, against a 32-byte TCP echo to the same server through the core's
//                            SOCKS port (the same tunnel: the floor)
//   system_udp_loss_percent  datagrams lost in a call's pattern (50 a second of 160 bytes for 10 s)
//   system_helper_idle_rss_mb, system_helper_idle_cpu_percent
//                            the helper after "Откл", waiting for the next switch-on: its resident
//                            memory, and its processor time over 10 s as a share of one core
// Runs alternate between the modes; each ratio is the median of the ratios of neighbouring runs, so
// a change of the machine's load during the benchmark weighs less. Downloads are many: on a shared
// machine single ones vary severalfold. Without root or `ip netns` it
// prints no figure and says why on stderr.
#include "BenchBasics.h"
#include "FinishTask.h"
#include "NetnsLab.h"
#include "SystemBenchLab.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::bench::Clock;
using korvel::bench::finish;
using korvel::bench::median;
using korvel::bench::millisecondsSince;
using korvel::bench::printFigure;
using korvel::testing::NetnsLab;
using korvel::tunnel::HelperSystemTunnel;
using korvel::tunnel::SystemTunnelRequest;

namespace {

constexpr int kConnectRuns = 7;
constexpr int kThroughputRuns = 40;
constexpr int kEchoRuns = 9;
constexpr int kEchoesPerRun = 50;

struct ProcessUse
{
    double residentMb = 0;
    double cpuPercent = 0;
};

// Processor time (user and system) of a process so far, in clock ticks; nullopt once it is gone.
std::optional<long long> cpuTicks(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The fields after the command's name (which may hold spaces): utime and stime are 14th and 15th.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    return fields.at(11).toLongLong() + fields.at(12).toLongLong();
}

// What a process holds and spends over `span`: its resident memory at the end, its processor time
// as a share of one core.
std::optional<ProcessUse> useOver(qint64 pid, std::chrono::seconds span)
{
    const std::optional<long long> before = cpuTicks(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const std::optional<long long> after = cpuTicks(pid);
    const double elapsed = millisecondsSince(start) / 1000.0;
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!before || !after || !status.open(QIODevice::ReadOnly))
        return std::nullopt;
    ProcessUse use;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            use.residentMb = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    use.cpuPercent = 100.0 * double(*after - *before) / double(::sysconf(_SC_CLK_TCK)) / elapsed;
    return use;
}

// The proxy mode's wait for the user's core to listen, in 1 ms steps: the lab's own wait (Qt Test's)
// sleeps 10 ms between looks, which put up to 10 ms of chance into the floor, as the helper's own
// wait in the whole-system runs does not.
bool waitUntilCoreListens(const NetnsLab &lab)
{
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        if (NetnsLab::isPortOpenIn(lab.value(u"CLIENT"_s), 10807))
            return true;
        QCoreApplication::processEvents();
        if (lab.userCorePid() == 0)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A switch-on or -off of the helper, waited for to its end with nothing of the wait's own added
// (FinishTask.h): the tests' runToCompletion looks every 10 ms, and a press's figure then jumped by
// 10 ms whenever the helper's answer came just after a look. False, said why on stderr, on failure.
bool ran(QCoro::Task<> step, const char *what)
{
    try {
        finish(std::move(step));
        return true;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "bench_system: %s: %s\n", what, failure.what());
        return false;
    }
}

// Echo round trips to the site's mirror, as udp_clients.py measures them: over UDP (carried by the
// whole-system mode), or over TCP through the core's SOCKS port.
QStringList echoRoundTrips(bool throughSocks, const QString &address, const QString &port)
{
    return {u"/usr/bin/python3"_s, NetnsLab::labFile(u"udp_clients.py"_s), u"rtt"_s, throughSocks ? u"socks"_s : u"udp"_s,
            address, port, QString::number(kEchoesPerRun), u"10807"_s};
}

// The first number after `name ` in a line of udp_clients.py.
std::optional<double> figureOf(const QByteArray &line, const QByteArray &name)
{
    const QList<QByteArray> words = line.trimmed().split(' ');
    const qsizetype at = words.indexOf(name);
    bool ok = false;
    const double value = at >= 0 && at + 1 < words.size() ? words.at(at + 1).toDouble(&ok) : 0;
    return ok ? std::optional<double>(value) : std::nullopt;
}

QStringList fetch(bool throughSocks, const QString &url)
{
    QStringList command{u"curl"_s, u"-s"_s, u"-m"_s, u"60"_s, u"-o"_s, u"/dev/null"_s, u"-w"_s, u"%{http_code} %{speed_download}"_s};
    if (throughSocks)
        command << u"--socks5-hostname"_s << u"127.0.0.1:10807"_s;
    command << url;
    return command;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    korvel::bench::SystemBenchLab bench;
    if (const std::optional<int> exitCode = bench.setUp("bench_system"))
        return *exitCode;
    NetnsLab &lab = bench.lab;
    HelperSystemTunnel &tunnel = *bench.tunnel;
    QString error;
    SystemTunnelRequest request = lab.systemTunnelRequest();
    // KORVEL_BENCH_SPLIT_PRESET=1: the same figures with the Russian sites' zones and 1,000 ranges
    // of one's own going past the tunnel (none of the benchmark's sites is listed), to show the
    // lists slow nothing down.
    if (qEnvironmentVariableIntValue("KORVEL_BENCH_SPLIT_PRESET") == 1) {
        request.routing.domains = {u"ru"_s, u"xn--p1ai"_s, u"su"_s};
        for (int i = 0; i < 1000; ++i)
            request.routing.networks << u"10.%1.%2.0/24"_s.arg(i / 256).arg(i % 256);
    }

    const QString page = u"http://site.korvel.test/"_s;
    const QString bulk = u"http://site.korvel.test:8081/"_s;

    // Start → first byte: the user's core starts from nothing each time; the whole-system run adds the
    // helper's switch-on, and its program asks by name without knowing of any proxy.
    std::vector<double> systemConnect, proxyConnect;
    for (int run = 0; run < kConnectRuns; ++run) {
        for (const bool system : {true, false}) {
            const auto start = Clock::now();
            // Whole-system: the switch-on is asked for as the core starts (the helper waits for its port).
            if (!lab.startUserCore(&error, false,
                                   system ? NetnsLab::CoreMode::wholeSystem : NetnsLab::CoreMode::proxyOnly)) {
                std::fprintf(stderr, "bench_system: %s\n", qPrintable(error));
                return 1;
            }
            if (!system && !waitUntilCoreListens(lab)) {
                std::fprintf(stderr, "bench_system: the user core did not listen\n");
                return 1;
            }
            if (system && !ran(tunnel.up(request), "the helper did not switch on"))
                return 1;
            const auto fetched = lab.runInClient(fetch(!system, page), NetnsLab::As::nobody);
            const double elapsed = millisecondsSince(start);
            if (!fetched.output.startsWith("200")) {
                std::fprintf(stderr, "bench_system: the page did not load (%s)\n", fetched.output.constData());
                return 1;
            }
            (system ? systemConnect : proxyConnect).push_back(elapsed);
            if (system)
                (void)ran(tunnel.down(), "the helper did not switch off");
        }
    }

    // One core for both downloads, with the mode on throughout: each download goes through the
    // interception or straight to the core's SOCKS port (loopback, which the interception leaves
    // alone), alternately, so the switch-on's own work weighs on neither.
    if (!lab.startUserCore(&error)) {
        std::fprintf(stderr, "bench_system: %s\n", qPrintable(error));
        return 1;
    }
    if (!ran(tunnel.up(request), "the helper did not switch on"))
        return 1;
    std::vector<double> systemSpeed, socksSpeed;
    for (int run = 0; run < kThroughputRuns; ++run) {
        for (const bool system : {true, false}) {
            const auto fetched = lab.runInClient(fetch(!system, bulk), NetnsLab::As::nobody, 120000);
            if (!fetched.output.startsWith("200")) {
                std::fprintf(stderr, "bench_system: the download failed (%s)\n", fetched.output.constData());
                return 1;
            }
            (system ? systemSpeed : socksSpeed).push_back(fetched.output.split(' ').value(1).toDouble() / (1024 * 1024));
        }
    }
    // UDP with the mode on: echoes through the interception against TCP echoes through the SOCKS
    // port, alternately; then a call's pattern.
    const QString site = lab.value(u"SITE4"_s);
    const QString echoPort = lab.value(u"MIRROR_PORT"_s);
    std::vector<double> udpRoundTrip, tcpRoundTrip;
    for (int run = 0; run < kEchoRuns; ++run) {
        for (const bool system : {true, false}) {
            const auto echoed = lab.runInClient(echoRoundTrips(!system, site, echoPort), NetnsLab::As::nobody, 60000);
            const std::optional<double> milliseconds = figureOf(echoed.output, "median_ms");
            if (!milliseconds) {
                std::fprintf(stderr, "bench_system: the %s echo failed (%s)\n", system ? "UDP" : "TCP",
                             echoed.errors.constData());
                return 1;
            }
            (system ? udpRoundTrip : tcpRoundTrip).push_back(*milliseconds);
        }
    }
    const auto called = lab.runInClient({u"/usr/bin/python3"_s, NetnsLab::labFile(u"udp_clients.py"_s), u"call"_s, site,
                                         echoPort, u"50"_s, u"160"_s, u"10"_s},
                                        NetnsLab::As::nobody, 60000);
    const std::optional<double> sent = figureOf(called.output, "sent");
    const std::optional<double> received = figureOf(called.output, "received");
    if (!sent || !received || *sent <= 0) {
        std::fprintf(stderr, "bench_system: the call did not run (%s)\n", called.errors.constData());
        return 1;
    }
    (void)ran(tunnel.down(), "the helper did not switch off");
    // Switched off, the helper stays for the next switch-on: what it costs meanwhile.
    const std::optional<ProcessUse> idle = useOver(tunnel.helperPid(), 10s);
    if (!idle) {
        std::fprintf(stderr, "bench_system: the helper did not stay after the switch-off\n");
        return 1;
    }

    const auto pairedRatio = [](const std::vector<double> &values, const std::vector<double> &floors) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < values.size() && i < floors.size(); ++i)
            ratios.push_back(values[i] / floors[i]);
        return median(ratios);
    };
    printFigure("system_connect_ms", median(systemConnect));
    printFigure("system_connect_proxy_ms", median(proxyConnect));
    printFigure("system_connect_ratio", pairedRatio(systemConnect, proxyConnect), 2);
    printFigure("system_throughput_mib_s", median(systemSpeed));
    printFigure("system_throughput_socks_mib_s", median(socksSpeed));
    printFigure("system_throughput_ratio", pairedRatio(systemSpeed, socksSpeed), 2);
    printFigure("system_udp_rtt_ms", median(udpRoundTrip), 3);
    printFigure("system_udp_rtt_tcp_ms", median(tcpRoundTrip), 3);
    printFigure("system_udp_rtt_ratio", pairedRatio(udpRoundTrip, tcpRoundTrip), 2);
    printFigure("system_udp_loss_percent", 100.0 * (*sent - *received) / *sent, 2);
    printFigure("system_helper_idle_rss_mb", idle->residentMb, 2);
    printFigure("system_helper_idle_cpu_percent", idle->cpuPercent, 2);
    return 0;
}
