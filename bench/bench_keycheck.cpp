// Key check round trip: from the press on "Продолжить" on the add-key page (opened from the welcome
// screen) to the tabbed view on screen, against the local fake HTTPS service; the floor is one bare
// HTTPS request to the same endpoint on a fresh connection. The root screen waits 300 ms after the
// page has closed before it shows the tabbed view, and the page leaves with the navigation stack's
// transition; keycheck_request_ms stops when the page asks to close (the service has accepted the
// key, both key files are written): the part that is the client's own work, against the same floor.
// keycheck_to_page_close_ms stops when the page has left.
#include "AppHarness.h"
#include "BenchSupport.h"
#include "FakeService.h"
#include "TestCa.h"

#include "app_services.h"
#include "services/serverce.h"

#include <QCoroNetworkReply>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>


using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel::bench;
using korvel::test::AppHarness;
using korvel::testing::FakeReply;
using korvel::testing::FakeService;
using korvel::testing::TestCa;

namespace {

constexpr int kRuns = 7;
const QString kKey = u"bench-key-2"_s;
const QString kLink = u"vless://0f1e2d3c-0000-4000-8000-000000000000@ip_server:443?type=tcp#user@example.org"_s;

QCoro::Task<double> bareRequest(QString url, QSslConfiguration tls)
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
    const auto started = Clock::now();
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    co_await reply.get();
    const double elapsed = millisecondsSince(started);
    if (reply->error() != QNetworkReply::NoError || reply->readAll().isEmpty())
        throw std::runtime_error("the bare request failed");
    co_return elapsed;
}

struct KeyCheckTimes
{
    double toTabbedView = 0;
    double toPageClose = 0;
    double toCloseRequest = 0; // keycheck_request_ms
};

KeyCheckTimes measureOnce(const QString &origin, const TestCa &ca)
{
    AppHarness app;
    app.setRootScreenTimers(100ms, 300ms); // a short splash; the product's 300 ms return delay
    if (!app.start())
        throw std::runtime_error("the client did not start");
    korvel::AppServices *services = app.services();
    services->setServiceClient(
        new korvel::ServiceClient(origin, trustingClientConfiguration(ca.caCertificateFile), services));
    services->setVpnDetector([]() -> QCoro::Task<bool> { co_return false; });

    if (!app.click(app.waitForVisibleItem(u"welcomeHaveKeyButton"_s)))
        throw std::runtime_error("no welcome screen");
    QQuickItem *page = app.waitForVisibleItem(u"addKeyPage"_s);
    if (!page || !AppHarness::waitForProperty(app.findObject(u"navigation"_s), "busy", false))
        throw std::runtime_error("the add-key page did not open");
    // The field and the buttons sit at the end of the page.
    QObject *scroll = app.findObject(u"addKeyScroll"_s);
    scroll->setProperty("contentY",
                        qMax<qreal>(0, scroll->property("contentHeight").toReal() - scroll->property("height").toReal()));
    AppHarness::wait(50);
    if (!app.typeText(app.waitForVisibleItem(u"keyField"_s), kKey))
        throw std::runtime_error("the key could not be typed");
    QQuickItem *button = app.waitForVisibleItem(u"addKeyContinueButton"_s);
    if (!button)
        throw std::runtime_error("\"Продолжить\" is not shown");
    AppHarness::wait(50);

    // The page reports its close once it has left the navigation stack.
    QSignalSpy closed(page, SIGNAL(closed()));
    if (!closed.isValid())
        throw std::runtime_error("the add-key page has no closed() signal");
    std::optional<Clock::time_point> closedAt;
    // The page asks to close once the service has accepted the key and both key files are written:
    // stamped as the request is emitted, before the scene's handlers start the page's way out.
    bool filesWrittenAtRequest = false;
    EmissionStamp closeRequested(app.findObject(u"addKeyPageState"_s), "closeRequested()", [&] {
        filesWrittenAtRequest = app.readDocumentsFile(u"token.txt"_s) == kKey.toUtf8()
            && app.readDocumentsFile(u"info.txt"_s) == kLink.toUtf8();
    });
    if (!closeRequested.isValid())
        throw std::runtime_error("the add-key page state has no closeRequested() signal");

    const QPoint point = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    const auto pressed = clickAt(app.window(), point);
    const bool shown = waitUntil([&] {
        // Until the page asks to close, the poll stays cheap: it runs every millisecond on the main
        // thread the client's key check runs on, and a search of the scene would slow that down.
        if (!closeRequested.at())
            return false;
        if (!closedAt && !closed.isEmpty())
            closedAt = Clock::now();
        return app.isShown(app.findItem(u"tabbedView"_s, 0));
    }, 15000);
    if (!shown)
        throw std::runtime_error("the tabbed view did not appear");
    KeyCheckTimes times;
    times.toTabbedView = millisecondsSince(pressed);
    if (!closedAt || !closeRequested.at())
        throw std::runtime_error("the add-key page did not report its close");
    times.toCloseRequest = std::chrono::duration<double, std::milli>(*closeRequested.at() - pressed).count();
    times.toPageClose = std::chrono::duration<double, std::milli>(*closedAt - pressed).count();
    if (!filesWrittenAtRequest)
        throw std::runtime_error("the page asked to close before both key files were written");
    // The success dialog is dismissed as a user would; the scene is not torn down under an open popup.
    if (!app.click(app.waitForVisibleItem(u"messageDialogOkButton"_s)) || !app.waitForItemGone(u"messageDialog"_s))
        throw std::runtime_error("the success dialog did not close");
    AppHarness::wait(100);
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    isolateDesktop(home);
    QGuiApplication application(argc, argv);
    //TMP qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    QTemporaryDir caDir;
    const auto ca = TestCa::createBlocking(caDir.path());
    if (!ca) {
        std::fprintf(stderr, "bench_keycheck: no test certificate authority (openssl)\n");
        return 1;
    }
    ServiceThread service(ca->serverConfiguration(), kKey, kLink);
    const QString origin = service.startListening();
    if (origin.isEmpty()) {
        std::fprintf(stderr, "bench_keycheck: the fake service could not listen\n");
        return 1;
    }
    const QString url = origin + u"/api/v1/subscribe/"_s + kKey;
    const QSslConfiguration tls = trustingClientConfiguration(ca->caCertificateFile);

    std::vector<double> toTabbedView, toPageClose, toCloseRequest, floor;
    try {
        finish(bareRequest(url, tls)); // warm-up
        for (int run = 0; run < kRuns; ++run) {
            floor.push_back(finish(bareRequest(url, tls)));
            const KeyCheckTimes times = measureOnce(origin, *ca);
            toTabbedView.push_back(times.toTabbedView);
            toPageClose.push_back(times.toPageClose);
            toCloseRequest.push_back(times.toCloseRequest);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_keycheck: %s\n", e.what());
        return 1;
    }

    const double keycheckMs = median(toTabbedView);
    const double closeMs = median(toPageClose);
    const double floorMs = median(floor);
    printFigure("keycheck_ms", keycheckMs);
    printFigure("keycheck_floor_ms", floorMs);
    printFigure("keycheck_ratio", keycheckMs / floorMs, 2);
    printFigure("keycheck_to_page_close_ms", closeMs);
    printFigure("keycheck_to_page_close_ratio", closeMs / floorMs, 2);
    printFigure("keycheck_request_ms", median(toCloseRequest));
    printFigure("keycheck_request_ratio", median(toCloseRequest) / floorMs, 2);
    return 0;
}
