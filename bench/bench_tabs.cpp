// Tab switches as a user makes them: from the release on a bottom bar tab to the first frame that
// shows its page, in the headless harness (offscreen window, software scene graph). The about and
// options pages are made the first time their tab is chosen: `tab_first_*` is that first switch,
// `tab_again_*` a later one to the page already made, `tab_back_ms` the way back to the connection
// page. Each figure is the median over fresh clients (first switches) or repeated switches.
#include "AppHarness.h"
#include "BenchSupport.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel::bench;

namespace {

constexpr int kClients = 5;
constexpr int kSwitchesPerClient = 3;

struct Tab
{
    const char *figure;
    QString button;
    QString page;
};

// Milliseconds from the release on the tab's button to the first frame swapped with the page shown;
// none when it does not show within the bound.
std::optional<double> switchTo(korvel::test::AppHarness &app, const QString &button, const QString &page)
{
    QQuickItem *target = app.findItem(button, 2000);
    if (!target)
        return std::nullopt;
    const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    std::optional<Clock::time_point> shown;
    const QMetaObject::Connection watch = QObject::connect(app.window(), &QQuickWindow::frameSwapped, app.window(), [&] {
        const auto swapped = Clock::now();
        if (shown)
            return;
        if (QQuickItem *item = app.findItem(page, 0); item && item->isVisible())
            shown = swapped;
    });
    const auto released = clickAt(app.window(), centre);
    const bool done = waitUntil([&] { return shown.has_value(); }, 5000);
    QObject::disconnect(watch);
    if (!done)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(*shown - released).count();
}

} // namespace

int main(int argc, char **argv)
{
    // Before the application: it picks its platform (offscreen) from the environment.
    QTemporaryDir home;
    isolateDesktop(home);
    QGuiApplication application(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    const std::vector<Tab> tabs{{"about", u"bottomBarAbout"_s, u"aboutPage"_s},
                                {"options", u"bottomBarSettings"_s, u"settingsPage"_s}};
    std::vector<std::vector<double>> first(tabs.size()), again(tabs.size());
    std::vector<double> back;
    for (int client = 0; client < kClients; ++client) {
        korvel::test::AppHarness app;
        app.setRootScreenTimers(50ms, 20ms);
        if (!app.writeDocumentsFile(u"info.txt"_s, "vless://link") || !app.start()
            || !app.waitForVisibleItem(u"vpnPage"_s, 10000)) {
            std::fprintf(stderr, "bench_tabs: the connection page did not appear\n");
            return 1;
        }
        spin(500); // the page's own start settles
        for (int round = 0; round <= kSwitchesPerClient; ++round) {
            for (size_t i = 0; i < tabs.size(); ++i) {
                const auto there = switchTo(app, tabs[i].button, tabs[i].page);
                const auto returned = switchTo(app, u"bottomBarVpn"_s, u"vpnPage"_s);
                if (!there || !returned) {
                    std::fprintf(stderr, "bench_tabs: the %s tab did not show\n", tabs[i].figure);
                    return 1;
                }
                (round == 0 ? first[i] : again[i]).push_back(*there);
                back.push_back(*returned);
                spin(50);
            }
        }
    }
    for (size_t i = 0; i < tabs.size(); ++i) {
        printFigure(qPrintable(u"tab_first_%1_ms"_s.arg(QLatin1StringView(tabs[i].figure))), median(first[i]));
        printFigure(qPrintable(u"tab_again_%1_ms"_s.arg(QLatin1StringView(tabs[i].figure))), median(again[i]));
    }
    printFigure("tab_back_ms", median(back));
    return 0;
}
