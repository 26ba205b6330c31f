// Connect and stop latency through the connection page: the whole client in the headless harness,
// the real service client against the fake HTTPS service, the real core controller (v2ray adapter)
// against a local VLESS+TLS server, and the desktop proxy in a GSettings key file store.
//   switch on  -> first byte of a fetch through the tunnel      (page_connect_ms)
//   switch on  -> the desktop proxy points at the core *and* the first byte came through the tunnel:
//                 connected as the user feels it               (page_connect_proxy_on_ms, _ratio)
//   switch off -> the page says "НЕ ПОДКЛЮЧЕНО": proxy off, core gone (page_stop_ms)
//   switch on  -> the core process runs                          (page_connect_core_launch_ms)
//   the key check alone, which runs beside the core's start      (page_connect_key_check_ms)
//   with the service far away (each answer 150 ms late): switch on -> the desktop proxy points at
//   the core, then the first byte of a fetch through it        (page_connect_far_ms, _ratio)
// The floor is the bare core on the configuration the page wrote: launched until its port accepts,
// plus the first byte of one fetch; the far figure's floor is the larger of that and the bare key
// check with the same delay. Medians of several runs, floor and page alternating.
#include "BenchSupport.h"
#include "CoreFixture.h"
#include "FakeService.h"
#include "TestCa.h"

#include "AppHarness.h"
#include "app_services.h"
#include "services/serverce.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>

using namespace Qt::StringLiterals;
using namespace korvel::bench;
using namespace korvel::testing;

namespace {

constexpr int kRuns = 9;
// How late the far service answers each request: a TLS handshake and a request across the internet.
constexpr std::chrono::milliseconds kFarDelay{150};
const QString kKey = u"bench-key-1"_s;

// The desktop proxy as the GSettings key file store holds it.
QByteArray desktopProxySettings()
{
    QFile file(QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(u"glib-2.0/settings/keyfile"_s));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool proxyIsManual()
{
    return desktopProxySettings().contains("mode='manual'");
}

// "manual", towards the core's SOCKS listener.
bool proxyPointsAtCore()
{
    const QByteArray settings = desktopProxySettings();
    return settings.contains("mode='manual'") && settings.contains("host='127.0.0.1'")
        && settings.contains("port=" + QByteArray::number(kSocksPort));
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    isolateDesktop(home);
    QGuiApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    LocalServices local;
    QString error;
    if (!local.start(kKey, &error)) {
        std::fprintf(stderr, "bench_page: %s\n", qPrintable(error));
        return 1;
    }
    CoreTestBed &bed = local.bed();
    FakeService &service = local.service();

    const ClientSetup setup{service.origin(), local.ca().caCertificateFile, bed.coreFolder(), bed.accessLink(), kKey,
                            bed.target().port()};
    PageClient client;
    if (!client.start(setup, 500, &error)) {
        std::fprintf(stderr, "bench_page: %s\n", qPrintable(error));
        return 1;
    }

    korvel::ServiceClient *serviceClient = client.harness().services()->serviceClient();
    std::vector<double> connect, launch, proxyOn, stop, floor, keyCheck;
    try {
        for (int run = 0; run < kRuns; ++run) {
            connect.push_back(client.switchOnUntilFirstByte());
            launch.push_back(client.lastLaunchMs());
            if (!waitUntil(proxyPointsAtCore, 10000))
                throw std::runtime_error("the desktop proxy was not pointed at the core");
            proxyOn.push_back(millisecondsSince(client.lastPressed()));
            spin(200);
            stop.push_back(client.switchOffUntilStopped());
            if (proxyIsManual())
                throw std::runtime_error("the desktop proxy is still on after the stop");
            floor.push_back(finish(bareCoreConnect(QDir(bed.coreFolder()).filePath(u"xray"_s),
                                                   client.configFilePath(), bed.target().port())));
            // The key check every switch-on waits for, on its own (part of page_connect_ms).
            const auto asked = Clock::now();
            if (!finish(serviceClient->fetchGetSubscribeById(kKey)))
                throw std::runtime_error("the key check failed");
            keyCheck.push_back(millisecondsSince(asked));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_page: %s\n", e.what());
        return 1;
    }

    // The same with the service far away: on a thread of its own, as a remote service's side of the
    // handshake never waits for the client's interface, and each answer late.
    ServiceThread far(local.ca().serverConfiguration(), kKey, bed.accessLink(), kFarDelay);
    const QString farOrigin = far.startListening();
    if (farOrigin.isEmpty()) {
        std::fprintf(stderr, "bench_page: the far service could not listen\n");
        return 1;
    }
    korvel::AppServices *services = client.harness().services();
    serviceClient = new korvel::ServiceClient(farOrigin, trustingClientConfiguration(local.ca().caCertificateFile), services);
    services->setServiceClient(serviceClient);
    std::vector<double> farConnect, farLaunch, farKeyCheck, farCoreFloor;
    try {
        for (int run = 0; run < kRuns; ++run) {
            farConnect.push_back(client.switchOnUntilFirstByte(proxyPointsAtCore));
            farLaunch.push_back(client.lastLaunchMs());
            spin(200);
            client.switchOffUntilStopped();
            farCoreFloor.push_back(finish(bareCoreConnect(QDir(bed.coreFolder()).filePath(u"xray"_s),
                                                          client.configFilePath(), bed.target().port())));
            const auto asked = Clock::now();
            if (!finish(serviceClient->fetchGetSubscribeById(kKey)))
                throw std::runtime_error("the far key check failed");
            farKeyCheck.push_back(millisecondsSince(asked));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_page (far service): %s\n", e.what());
        return 1;
    }

    const double connectMs = median(connect);
    const double floorMs = median(floor);
    printFigure("page_connect_ms", connectMs);
    printFigure("page_connect_floor_ms", floorMs);
    printFigure("page_connect_ratio", connectMs / floorMs, 2);
    printFigure("page_connect_proxy_on_ms", median(proxyOn));
    printFigure("page_connect_proxy_on_ratio", median(proxyOn) / floorMs, 2);
    printFigure("page_connect_core_launch_ms", median(launch));
    printFigure("page_connect_key_check_ms", median(keyCheck));
    printFigure("page_stop_ms", median(stop));
    const double farFloorMs = std::max(median(farKeyCheck), median(farCoreFloor));
    printFigure("page_connect_far_ms", median(farConnect));
    printFigure("page_connect_far_floor_ms", farFloorMs);
    printFigure("page_connect_far_ratio", median(farConnect) / farFloorMs, 2);
    printFigure("page_connect_far_key_check_ms", median(farKeyCheck));
    printFigure("page_connect_far_core_launch_ms", median(farLaunch));
    return 0;
}
