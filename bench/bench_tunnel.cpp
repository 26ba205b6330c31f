// Connect latency of the tunnel controller (startV2Ray until the first fetch through the tunnel
// returns) against the bare core on the same config.json (launch until the port accepts, plus one
// fetch), and stop latency (stopV2Ray until the proxy is off and the core gone). Medians of several runs.
#include "CoreFixture.h"

#include <korvel/tunnel/proxy/SystemProxy.h>
#include <korvel/tunnel/zeltrun.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;

// Drives a task to its end on a local event loop; rethrows its failure.
template<typename T>
T finish(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    auto driver = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                value = true;
            } else {
                value = co_await t;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = driver(std::move(task));
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The same readiness test the controller uses: connect attempts until one is accepted.
QCoro::Task<> waitForPort(quint16 port)
{
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        const auto attemptEnd = Clock::now() + 250ms;
        while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState
               && Clock::now() < attemptEnd)
            co_await QCoro::sleepFor(5ms);
        if (socket.state() == QAbstractSocket::ConnectedState)
            co_return;
        co_await QCoro::sleepFor(5ms);
    }
    throw std::runtime_error("the core did not listen");
}

QCoro::Task<double> bareCoreConnect(QString xray, QString configPath, quint16 targetPort)
{
    QProcess core;
    core.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto start = Clock::now();
    core.start(xray, {u"run"_s, u"-c"_s, configPath});
    co_await waitForPort(kSocksPort);
    co_await fetchThroughSocks5(kSocksPort, targetPort, u"/"_s, 10s, FetchUntil::firstByte);
    const double elapsed = millisecondsSince(start);
    core.terminate();
    const auto deadline = Clock::now() + 5s;
    while (core.state() != QProcess::NotRunning && Clock::now() < deadline)
        co_await QCoro::sleepFor(5ms);
    co_return elapsed;
}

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
    std::printf("connect_ms: %.1f\n", connectMs);
    std::printf("connect_floor_ms: %.1f\n", floorMs);
    std::printf("connect_ratio: %.2f\n", connectMs / floorMs);
    std::printf("stop_ms: %.1f\n", median(stop));
    return 0;
}
