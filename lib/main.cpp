#include "main.h"

#include "app_config.h"
#include "app_services.h"
#include "connection/core_operations.h"
#include "desktop/autostart.h"
#include "desktop/desktop_integration.h"
#include "help/report_unhandled.h"
#include "help/ui_language.h"
#include "services/serverce.h"
#include "splash/prerendered_pictures.h"

#include "korvel/engine/Console.h"
#include "korvel/tunnel/proxy_marker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <dlfcn.h>

using namespace Qt::StringLiterals;

namespace korvel {

QString packagedAssetPath(const QString &assetPath)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(u"data/"_s + assetPath);
}

QCoro::Task<> applyWindowSettings(const WindowManager &windowManager, QString iconPath)
{
    co_await windowManager.setSize(600, 610, false);
    co_await windowManager.setResizable(false);
    co_await windowManager.setMaximizable(false);
    co_await windowManager.focus();
    co_await windowManager.setIcon(iconPath);
}

namespace {

// The folder of the QML modules shipped beside App (the QR scanner): <Frameworks>/qml, where
// Frameworks holds libApp.so (in a macOS bundle: App.framework).
QString bundledQmlModulesFolder()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void *>(&bundledQmlModulesFolder), &info) == 0 || !info.dli_fname)
        return {};
    QString folder = QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
#if defined(Q_OS_MACOS)
    if (const qsizetype framework = folder.lastIndexOf(u"/App.framework"_s); framework >= 0)
        folder.truncate(framework);
#endif
    return folder + u"/qml"_s;
}

// Starts the user interface: MyApp with the root screen at the bottom of the navigation stack.
// Answers MyApp's item (nullptr when it could not be made).
QQuickItem *startUserInterface(const engine::AppContext &context, AppServices *services)
{
    QQmlEngine *qml = context.qmlEngine;
    qml->addImportPath(u"qrc:/qt/qml"_s);
    qml->addImageProvider(QString::fromLatin1(PrerenderedPictures::providerId), new PrerenderedPictures);
    if (const QString modules = bundledQmlModulesFolder(); !modules.isEmpty())
        qml->addImportPath(modules);
    AppServices::setInstance(services);
    context.window->setTitle(u"KORVEL VPN"_s);

    QQmlComponent component(qml, QUrl(u"qrc:/qt/qml/Korvel/qml/Main.qml"_s));
    QObject *object = component.beginCreate(qml->rootContext());
    auto *root = qobject_cast<QQuickItem *>(object);
    if (!root) {
        consoleLine(u"The user interface could not be created: "_s + component.errorString());
        delete object;
        return nullptr;
    }
    root->setParentItem(context.window->contentItem());
    component.completeCreate();
    return root;
}

QCoro::Task<> appMain(engine::AppContext context, std::shared_ptr<CoreOperations> coreOperations)
{
    // The engine may be torn down at any await (its messenger then answers every waiting call with an
    // error): the services, the scene's engine and the window are looked at through guards afterwards.
    const QPointer<QQmlEngine> qml(context.qmlEngine);
    const QPointer<QQuickWindow> window(context.window);
    const QPointer<AppServices> services = new AppServices(context.messenger, config::siteOrigin(), context.qmlEngine);
    services->setCoreOperations(std::move(coreOperations));
    services->setServiceClient(new ServiceClient(
        config::apiOrigin(),
        [] { return serviceTlsConfiguration(config::apiOrigin(), config::demoCertificateAuthorities()); }, services));
    // The splash is made now, before the window's first frame, so that frame shows it (waiting for the
    // steps below first drew an empty window). The pages come once those steps are done.
    const QPointer<QQuickItem> root = startUserInterface(context, services);
    if (!root)
        co_return;
    const WindowManager windowManager(context.messenger);
    try {
        co_await windowManager.ensureInitialized();
    } catch (const std::exception &error) {
        // Without a window facility nothing is shown: the splash goes, the window stays empty.
        reportUnhandled(error);
        delete root.data();
        co_return;
    }
    if (!services)
        co_return;

    // The settings follow once the window is ready to be shown; the interface does not wait for them.
    [](WindowManager manager) -> QCoro::Task<> {
        try {
            co_await manager.waitUntilReadyToShow();
            const QString iconPath = packagedAssetPath(u"assets/app_logo/app_icon.ico"_s);
            co_await applyWindowSettings(manager, iconPath);
        } catch (const std::exception &error) {
            reportUnhandled(error);
        }
    }(windowManager);

    // Before anything can connect: undo what an unclean end of the previous run left behind.
    try {
        const QString supportFolder = co_await services->applicationSupportFolder();
        const std::shared_ptr<tunnel::SystemProxy> systemProxy = services ? services->systemProxy() : nullptr;
        const std::shared_ptr<tunnel::SystemTunnel> systemTunnel = services ? services->systemTunnel() : nullptr;
        if (systemProxy) {
            const tunnel::RecoveryOutcome outcome = co_await tunnel::recoverAfterUncleanEnd(
                supportFolder, *systemProxy, tunnel::systemProcessOps(), systemTunnel.get());
            if (services)
                services->setBlockLeftAtStart(outcome.blockKept);
        }
    } catch (const std::exception &error) {
        reportUnhandled(error);
    }

    if (!services || !qml || !window || !root)
        co_return;
    services->finishStartup();

    // Tray, settings and the remembered server; started from login it may keep the window hidden.
    // It goes with the scene, while the engine its tray icon was made by still exists.
    auto *desktop = new DesktopIntegration(services, window, qml, root.data());
    const bool startedFromLogin = QCoreApplication::arguments().contains(QString::fromLatin1(autostart::loginArgument));
    try {
        co_await desktop->start(startedFromLogin);
    } catch (const std::exception &error) {
        reportUnhandled(error);
    }
}

} // namespace
} // namespace korvel

int korvel_app_main(korvel::engine::AppContext *context)
{
    if (!context || !context->qmlEngine || !context->window || !context->messenger)
        return 1;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Before the first text is made: the services' and the screens' texts follow the desktop's language.
    korvel::language::installForEnvironment();
    // The connection page's tunnel work (a stop begun as the page goes) is what the engine waits for.
    const auto coreOperations = std::make_shared<korvel::CoreOperations>();
    context->isBusy = [coreOperations] { return coreOperations->running() > 0; };
    korvel::appMain(*context, coreOperations);
    return 0;
}
