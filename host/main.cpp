#include "AppDelegate.h"
#include "MainInterface.h"
#include "MainWindow.h"
#include "ShutdownGuard.h"
#include "SingleInstance.h"

#include <korvel/engine/Console.h>
#include <korvel/engine/ViewController.h>

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// The latest a shown window starts answering later launches, should its first frame not come.
constexpr std::chrono::seconds kListenBound{2};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    QGuiApplication::setOrganizationName(u"Korvel"_s);
    // The name desktops show for the running client (the tray item's title among them); the support
    // folder keeps the executable's name (StandardDirectoriesPlugin).
    QGuiApplication::setApplicationName(u"KORVEL VPN"_s);
    QGuiApplication::setApplicationDisplayName(u"KORVEL VPN"_s);
    QGuiApplication::setDesktopFileName(u"korvel-vpn"_s);
    // One client per user: a second launch brings the running one to the front and ends.
    korvel::host::SingleInstance singleInstance;
    if (!singleInstance.claim())
        return 0;
    new korvel::host::AppDelegate(&application);

    // App lives in "Frameworks" beside the executable's folder (in a bundle: Contents/Frameworks). Its
    // load begins while the window is made.
    const QString frameworksDir = QDir::cleanPath(QCoreApplication::applicationDirPath() + u"/../Frameworks"_s);
    const auto window = korvel::host::MainInterface::bundled().loadMainWindow(frameworksDir);
    if (!window->contentViewController()->runApp(frameworksDir))
        return 1;

    // Smoke runs of an installed package end cleanly once the first frame showing App's interface is
    // on screen. The window's first frames can come earlier, empty, while App still gets ready.
    if (qEnvironmentVariableIsSet("KORVEL_EXIT_AFTER_FIRST_FRAME")) {
        QQuickWindow *shown = window.get();
        QObject::connect(shown, &QQuickWindow::frameSwapped, &application, [shown] {
            static bool reported = false;
            if (reported || shown->contentItem()->childItems().isEmpty())
                return;
            reported = true;
            korvel::consoleLine(u"First frame shown"_s);
            QCoreApplication::exit(0);
        });
    }

    // Every way out (window closed, SIGTERM/SIGINT/SIGHUP, logout) lets App stop the tunnel first.
    korvel::host::ShutdownGuard shutdownGuard(window->contentViewController(), window.get());
    shutdownGuard.watchSignals();

    QObject::connect(&singleInstance, &korvel::host::SingleInstance::activationRequested, window.get(),
                     [w = window.get()] {
                         w->show();
                         w->raise();
                         w->requestActivate();
                     });

    // Started from login the window waits: App shows it, unless it starts hidden in the tray.
    const bool showNow = !QCoreApplication::arguments().contains(u"--autostart"_s);
    // Later launches are answered from the first frame on (a launch before it still ends, the lock
    // keeps it out, only without bringing this window forward); a window that waits answers at once.
    if (showNow) {
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, &singleInstance, &korvel::host::SingleInstance::listen,
                         static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        QTimer::singleShot(kListenBound, &singleInstance, &korvel::host::SingleInstance::listen);
        window->show();
    } else {
        singleInstance.listen();
    }
    const int exitCode = QGuiApplication::exec();
    shutdownGuard.finish();
    // App's pages go while the event loop still runs, so what they start on their way out ends too.
    window->contentViewController()->unloadApp();
    return exitCode;
}
