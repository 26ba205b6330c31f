#pragma once

#include "AppEntry.h"
#include "BinaryMessenger.h"
#include "Export.h"
#include "PluginRegistry.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QLibrary;
class QQmlEngine;
class QQuickWindow;

namespace korvel::engine {

class AppLibraryLoad;

// Owns the engine instance (QML engine and messenger), hosts App's scene in a window and is the
// plug-in registry. Mirrors the UI engine's view controller: the host installs it in its main window.
class KORVEL_ENGINE_EXPORT ViewController : public QObject, public PluginRegistry
{
    Q_OBJECT
public:
    explicit ViewController(QObject *parent = nullptr);
    // The same, and App's load from `appFrameworksDir` begins on a thread of its own as soon as the
    // QML engine is made: it overlaps the registration of Qt Quick's types that follows (the main
    // thread waits about 3 ms for it) instead of coming after. runApp() of that folder finishes it.
    explicit ViewController(const QString &appFrameworksDir, QObject *parent = nullptr);
    ~ViewController() override;

    [[nodiscard]] QQmlEngine *qmlEngine() const;
    [[nodiscard]] BinaryMessenger *messenger() const;
    [[nodiscard]] QQuickWindow *window() const;

    // The size the view asks for when it becomes a window's content.
    [[nodiscard]] QSize preferredSize() const { return {800, 600}; }

    // Called by the window that installs this controller as its content.
    void attachToWindow(QQuickWindow *window);

    PluginRegistrar *registrarForPlugin(const QString &pluginClassName) override;
    // Plug-in class names in the order their registrars were asked for.
    [[nodiscard]] QStringList registeredPlugins() const { return m_registrationOrder; }

    // Loads App from `frameworksDir` (or waits for the load begun at construction) and runs its
    // entry point. On failure writes one console line and returns false; nothing is left half-started.
    bool runApp(const QString &frameworksDir);
    // Runs an App entry point already at hand (App linked in, as in tests) on this view: the context
    // of this controller's engine, window and messenger, and App's busy probe kept for unloadApp().
    bool startApp(AppEntryPoint entry);

    // The file name App has inside a frameworks folder on this platform.
    [[nodiscard]] static QString appLibraryPath(const QString &frameworksDir);

    // Sends a lifecycle state ("AppLifecycleState.<name>") to App.
    void sendLifecycleState(const QString &stateName);

    // The orderly end of the process: sends "AppLifecycleState.detached", then waits until App has
    // answered on the shutdown channel (its tunnel down, the system proxy off) or `bound` has passed,
    // and then calls `done`. Runs once; a later call only adds its callback (called at once if over).
    void shutdown(std::function<void()> done, std::chrono::milliseconds bound = std::chrono::seconds(5));
    [[nodiscard]] bool isShutDown() const { return m_shutdown == ShutdownState::finished; }

    // The last step before the process ends, while the event loop can still run: App's scene goes
    // (its pages' own ends run), then the event loop runs until App is no longer busy or `bound`
    // has passed. The destructor also deletes a scene still there, but runs nothing afterwards.
    void unloadApp(std::chrono::milliseconds bound = std::chrono::seconds(5));

private:
    enum class ShutdownState { none, running, finished };
    void finishShutdown();
    bool runApp(AppLibraryLoad &load);
    void deleteScene();

    class Registrar;

    std::unique_ptr<QQmlEngine> m_qmlEngine;
    BinaryMessenger *m_messenger = nullptr;
    QPointer<QQuickWindow> m_window;
    QHash<QString, std::shared_ptr<Registrar>> m_registrars;
    QStringList m_registrationOrder;
    std::unique_ptr<AppLibraryLoad> m_appLoad; // begun at construction, until runApp()
    std::unique_ptr<QLibrary> m_app;
    std::function<bool()> m_appBusy;
    ShutdownState m_shutdown = ShutdownState::none;
    std::vector<std::function<void()>> m_shutdownCallbacks;
    QTimer m_shutdownBound;
};

} // namespace korvel::engine
