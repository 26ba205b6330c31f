// "Мимо VPN" in the whole-system mode, in the namespace test network (root only):
//   split_direct_ratio   first byte from a listed site (the lab's shop.korvel.ru, by name) with the
//                        whole-system mode on and the Russian sites' zones listed, against the same
//                        fetch with the client off: what the look-up at the network's resolver
//                        through the relay, and the set that lets the connection by, cost
// Runs alternate between on and off; the ratio is the median of the ratios of neighbouring runs.
// With KORVEL_BENCH_SPLIT_FULL=1 the lists also hold 1,000 names and 1,000 ranges of the user's
// own (the caps' worth), to show that the sets' size costs nothing. Without root or `ip netns` it
// prints no figure and says why on stderr.
#include "BenchBasics.h"
#include "CoreFixture.h"
#include "NetnsLab.h"
#include "SystemBenchLab.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QCoreApplication>

#include <cstdio>

using namespace Qt::StringLiterals;
using korvel::bench::median;
using korvel::bench::printFigure;
using korvel::testing::NetnsLab;
using korvel::testing::runToCompletion;
using korvel::tunnel::HelperSystemTunnel;
using korvel::tunnel::SplitRouting;
using korvel::tunnel::SystemTunnelRequest;

namespace {

constexpr int kRuns = 30;

SplitRouting presetRouting(bool full)
{
    SplitRouting routing;
    routing.domains = {u"ru"_s, u"xn--p1ai"_s, u"su"_s};
    if (full) {
        for (int i = 0; i < 1000; ++i) {
            routing.domains << u"site%1.example"_s.arg(i);
            routing.networks << u"10.%1.%2.0/24"_s.arg(i / 256).arg(i % 256);
        }
    }
    return routing;
}

struct Fetch
{
    double lookupMs = -1;    // the name's look-up
    double firstByteMs = -1; // the first byte, the look-up included
};

// curl's own times, as another user without proxy variables.
Fetch fetch(const NetnsLab &lab, const QString &url)
{
    const auto fetched = lab.runInClient({u"curl"_s, u"-s"_s, u"-m"_s, u"10"_s, u"-o"_s, u"/dev/null"_s, u"-w"_s,
                                          u"%{http_code} %{time_namelookup} %{time_starttransfer}"_s, url},
                                         NetnsLab::As::nobody);
    if (!fetched.output.startsWith("200"))
        return {};
    const QList<QByteArray> times = fetched.output.split(' ');
    return {times.value(1).toDouble() * 1000.0, times.value(2).toDouble() * 1000.0};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    korvel::bench::SystemBenchLab bench;
    if (const std::optional<int> exitCode = bench.setUp("bench_split"))
        return *exitCode;
    const NetnsLab &lab = bench.lab;
    HelperSystemTunnel &tunnel = *bench.tunnel;
    SystemTunnelRequest request = lab.systemTunnelRequest();
    request.routing = presetRouting(qEnvironmentVariableIntValue("KORVEL_BENCH_SPLIT_FULL") == 1);

    const QString url = u"http://%1/"_s.arg(lab.value(u"LISTED_NAME"_s));
    std::vector<double> on, off, ratios, lookupOn, lookupOff;
    for (int run = 0; run < kRuns; ++run) {
        if (!runToCompletion(tunnel.up(request), 30000).ok()) {
            std::fprintf(stderr, "bench_split: the helper did not switch on\n");
            return 1;
        }
        const Fetch withTunnel = fetch(lab, url);
        runToCompletion(tunnel.down(), 30000);
        const Fetch without = fetch(lab, url);
        if (withTunnel.firstByteMs < 0 || without.firstByteMs <= 0) {
            std::fprintf(stderr, "bench_split: the listed site did not answer\n");
            return 1;
        }
        on.push_back(withTunnel.firstByteMs);
        off.push_back(without.firstByteMs);
        lookupOn.push_back(withTunnel.lookupMs);
        lookupOff.push_back(without.lookupMs);
        ratios.push_back(withTunnel.firstByteMs / without.firstByteMs);
    }
    printFigure("split_direct_ms", median(on), 2);
    printFigure("split_direct_off_ms", median(off), 2);
    printFigure("split_direct_lookup_ms", median(lookupOn), 2);
    printFigure("split_direct_lookup_off_ms", median(lookupOff), 2);
    printFigure("split_direct_ratio", median(ratios), 2);
    return 0;
}
