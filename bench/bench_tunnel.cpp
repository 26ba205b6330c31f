// Connect latency of the tunnel controller (startV2Ray until the first fetch through the tunnel
// returns) against the bare core on the same config.json (launch until the port accepts, plus one
// fetch), and stop latency (stopV2Ray until the proxy is off and the core gone). Medians of several runs.
#include "BenchSupport.h"
#include "CoreFixture.h"

#include <korvel/tunnel/proxy/SystemProxy.h>
#include <korvel/tunnel/zeltrun.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

using namespace korvel::bench;
using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Each connect ends with the fresh core's first fetch, whose one-time set-up in the core varies by several
// milliseconds from start to start: fifteen runs keep the median from following a few of them.
constexpr int kRuns = 15;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The platform's proxy backend against throw-away settings: keyfile gsettings store on Linux,
    // the recording networksetup stub (first on PATH) on macOS.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(u".config"_s)));
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    if (isPortOpen(kSocksPort)) {
        std::fprintf(stderr, "bench_tunnel: port 10807 is taken; skipped\n");
        return 1;
    }
    CoreTestBed bed;
    QString error;
    if (!bed.setUp(&error)) {
        std::fprintf(stderr, "bench_tunnel: %s\n", qPrintable(error));
        return 1;
    }

    FakeZeltrunPlatform platform(bed.coreFolder());
    const auto proxy = createSystemProxy();
    const QString support = bed.supportFolder();
    Zeltrun controller(nullptr, nullptr, platform, *proxy, fixedFolder(support));
    const QString config = bed.coreConfiguration();
    const quint16 targetPort = bed.target().port();

    std::vector<double> connect, floor, stop;
    try {
        for (int run = 0; run < kRuns; ++run) {
            auto start = Clock::now();
            finish(controller.startV2Ray(config));
            finish(fetchThroughSocks5(kSocksPort, targetPort, u"/"_s, 10s, FetchUntil::firstByte));
            connect.push_back(millisecondsSince(start));

            start = Clock::now();
            finish(controller.stopV2Ray());
            stop.push_back(millisecondsSince(start));

            floor.push_back(finish(
                bareCoreConnect(QDir(bed.coreFolder()).filePath(u"xray"_s), controller.configFilePath(), targetPort)));
            while (isPortOpen(kSocksPort))
                finish(QCoro::sleepFor(10ms));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_tunnel: %s\n", e.what());
        return 1;
    }

    const double connectMs = median(connect);
    const double floorMs = median(floor);
    printFigure("connect_ms", connectMs);
    printFigure("connect_floor_ms", floorMs);
    printFigure("connect_ratio", connectMs / floorMs, 2);
    printFigure("stop_ms", median(stop));
    return 0;
}
