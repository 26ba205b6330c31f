// The whole-system mode against the proxy mode, in the namespace test network (root only):
//   system_connect_ratio     start → first byte for a program that ignores the proxy settings,
//                            whole-system mode, against a program that follows them in proxy mode
//   system_throughput_ratio  a 32 MiB download through the tunnel in whole-system mode, against the
//                            same download through the core's SOCKS port
// Runs alternate between the modes; each ratio is the median of the ratios of neighbouring runs, so
// a change of the machine's load during the benchmark weighs less. Downloads are many: on a shared
// machine single ones vary severalfold. Without root or `ip netns` it
// prints no figure and says why on stderr.
#include "BenchBasics.h"
#include "CoreFixture.h"
#include "NetnsLab.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::bench::Clock;
using korvel::bench::median;
using korvel::bench::millisecondsSince;
using korvel::bench::printFigure;
using korvel::testing::NetnsLab;
using korvel::testing::runToCompletion;
using korvel::tunnel::HelperSystemTunnel;
using korvel::tunnel::SystemTunnelRequest;

namespace {

constexpr int kConnectRuns = 7;
constexpr int kThroughputRuns = 40;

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
    if (const auto why = NetnsLab::unavailableReason()) {
        std::fprintf(stderr, "bench_system: no figures: %s\n", qPrintable(*why));
        return 0;
    }
    NetnsLab lab;
    QString error;
    if (!lab.up(&error) || !lab.startUserCore(&error)) {
        std::fprintf(stderr, "bench_system: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir folder;
    const QString launcher = folder.filePath(u"in-client"_s);
    QFile script(launcher);
    if (!script.open(QIODevice::WriteOnly))
        return 1;
    script.write(u"#!/bin/sh\nexec ip netns exec %1 \"$@\"\n"_s.arg(lab.value(u"CLIENT"_s)).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    HelperSystemTunnel::Launch launch;
    launch.helperProgram = QStringLiteral(KORVEL_BENCH_SYSTEM_HELPER);
    launch.pkexec = launcher;
    HelperSystemTunnel tunnel(launch);
    const SystemTunnelRequest request = lab.systemTunnelRequest();

    const QString page = u"http://site.korvel.test/"_s;
    const QString bulk = u"http://site.korvel.test:8081/"_s;

    // Start → first byte: the user's core starts from nothing each time; the whole-system run adds the
    // helper's switch-on, and its program asks by name without knowing of any proxy.
    std::vector<double> systemConnect, proxyConnect;
    for (int run = 0; run < kConnectRuns; ++run) {
        for (const bool system : {true, false}) {
            const auto start = Clock::now();
            // Whole-system: the switch-on is asked for as the core starts (the helper waits for its port).
            if (!lab.startUserCore(&error, !system,
                                   system ? NetnsLab::CoreMode::wholeSystem : NetnsLab::CoreMode::proxyOnly)) {
                std::fprintf(stderr, "bench_system: %s\n", qPrintable(error));
                return 1;
            }
            if (system) {
                const auto up = runToCompletion(tunnel.up(request), 30000);
                if (!up.ok()) {
                    std::fprintf(stderr, "bench_system: the helper did not switch on: %s\n", qPrintable(up.error));
                    return 1;
                }
            }
            const auto fetched = lab.runInClient(fetch(!system, page), NetnsLab::As::nobody);
            const double elapsed = millisecondsSince(start);
            if (!fetched.output.startsWith("200")) {
                std::fprintf(stderr, "bench_system: the page did not load (%s)\n", fetched.output.constData());
                return 1;
            }
            (system ? systemConnect : proxyConnect).push_back(elapsed);
            if (system)
                runToCompletion(tunnel.down(), 30000);
        }
    }

    // One core for both downloads, with the mode on throughout: each download goes through the
    // interception or straight to the core's SOCKS port (loopback, which the interception leaves
    // alone), alternately, so the switch-on's own work weighs on neither.
    if (!lab.startUserCore(&error)) {
        std::fprintf(stderr, "bench_system: %s\n", qPrintable(error));
        return 1;
    }
    if (!runToCompletion(tunnel.up(request), 30000).ok()) {
        std::fprintf(stderr, "bench_system: the helper did not switch on\n");
        return 1;
    }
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
    runToCompletion(tunnel.down(), 30000);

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
    return 0;
}
