#include "korvel/engine/ViewController.h"

#include "AppLibraryLoad.h"
#include "korvel/engine/Channels.h"
#include "korvel/engine/Console.h"

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLibrary>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

using namespace Qt::StringLiterals;

namespace korvel::engine {

namespace {

// Qt Quick's QML types are registered before anything can read a window's accessibility. Qt keeps
// the lookup of an item's Accessible attached object from its first use for the whole process; a
// screen reader that reads the window before any QML has imported QtQuick (App's interface still on
// its way) fixes that lookup at "none", and every item then stays without its name and its explicit
// role for the rest of the run.
void registerQuickTypes(QQmlEngine &engine)
{
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral("import QtQuick\nQtObject {}\n"), QUrl());
}

} // namespace

class ViewController::Registrar : public PluginRegistrar
{
public:
    explicit Registrar(ViewController *owner)
        : m_owner(owner)
    {
    }
    BinaryMessenger *messenger() const override { return m_owner->messenger(); }
    QQuickWindow *window() const override { return m_owner->window(); }

private:
    ViewController *m_owner;
};

ViewController::ViewController(QObject *parent)
    : ViewController(QString(), parent)
{
}

ViewController::ViewController(const QString &appFrameworksDir, QObject *parent)
    : QObject(parent)
    , m_qmlEngine(std::make_unique<QQmlEngine>())
    , m_messenger(new BinaryMessenger(this))
{
    if (!appFrameworksDir.isEmpty())
        m_appLoad = std::make_unique<AppLibraryLoad>(appFrameworksDir);
    registerQuickTypes(*m_qmlEngine);
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            switch (state) {
            case Qt::ApplicationActive:
                sendLifecycleState(u"resumed"_s);
                break;
            case Qt::ApplicationInactive:
                sendLifecycleState(u"inactive"_s);
                break;
            case Qt::ApplicationHidden:
                sendLifecycleState(u"hidden"_s);
                break;
            case Qt::ApplicationSuspended:
                sendLifecycleState(u"paused"_s);
                break;
            }
        });
    }
}

ViewController::~ViewController()
{
    // App's scene goes first, while its engine still exists, then the engine, then the library that
    // holds their code.
    deleteScene();
    m_qmlEngine.reset();
}

void ViewController::deleteScene()
{
    // Nothing else owns the items App put into the window: they go while their engine still exists.
    if (!m_window || !m_window->contentItem())
        return;
    // Guarded: deleting one item may take another of the list with it.
    QList<QPointer<QQuickItem>> children;
    for (QQuickItem *child : m_window->contentItem()->childItems())
        children.append(child);
    for (const QPointer<QQuickItem> &child : std::as_const(children)) {
        // Items the window made itself (such as the popup overlay) are the window's to delete.
        if (!child || ::qmlEngine(child) != m_qmlEngine.get())
            continue;
        child->setParentItem(nullptr);
        delete child.data();
    }
}

void ViewController::unloadApp(std::chrono::milliseconds bound)
{
    deleteScene();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (m_appBusy && m_appBusy()) {
        QEventLoop loop;
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        guard.start(bound);
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [this, &loop] {
            if (!m_appBusy())
                loop.quit();
        });
        poll.start(20);
        loop.exec();
    }
    // What App let go of with deleteLater() on its way out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QQmlEngine *ViewController::qmlEngine() const
{
    return m_qmlEngine.get();
}

BinaryMessenger *ViewController::messenger() const
{
    return m_messenger;
}

QQuickWindow *ViewController::window() const
{
    return m_window;
}

void ViewController::attachToWindow(QQuickWindow *window)
{
    m_window = window;
}

PluginRegistrar *ViewController::registrarForPlugin(const QString &pluginClassName)
{
    auto &registrar = m_registrars[pluginClassName];
    if (!registrar) {
        registrar = std::make_shared<Registrar>(this);
        m_registrationOrder.append(pluginClassName);
    }
    return registrar.get();
}

QString ViewController::appLibraryPath(const QString &frameworksDir)
{
#if defined(Q_OS_MACOS)
    return QDir(frameworksDir).filePath(u"App.framework/App"_s);
#else
    return QDir(frameworksDir).filePath(u"libApp.so"_s);
#endif
}

bool ViewController::runApp(const QString &frameworksDir)
{
    if (m_appLoad && m_appLoad->path() == appLibraryPath(frameworksDir)) {
        const std::unique_ptr<AppLibraryLoad> begun = std::move(m_appLoad);
        return runApp(*begun);
    }
    AppLibraryLoad load(frameworksDir);
    return runApp(load);
}

bool ViewController::runApp(AppLibraryLoad &load)
{
    const QString &path = load.path();
    std::unique_ptr<QLibrary> library = load.take();
    if (!library->isLoaded()) {
        consoleLine(u"Cannot load the App library from "_s + path + u": "_s + library->errorString());
        return false;
    }
    auto entry = reinterpret_cast<AppEntryPoint>(library->resolve(kAppEntrySymbol));
    if (!entry) {
        consoleLine(u"The App library at "_s + path + u" has no entry point "_s + QString::fromLatin1(kAppEntrySymbol));
        return false;
    }
    m_app = std::move(library);
    return startApp(entry);
}

bool ViewController::startApp(AppEntryPoint entry)
{
    AppContext context{m_qmlEngine.get(), m_window, m_messenger, {}};
    if (entry(&context) != 0) {
        consoleLine(u"The App entry point failed to start the user interface"_s);
        return false;
    }
    m_appBusy = std::move(context.isBusy);
    return true;
}

void ViewController::sendLifecycleState(const QString &stateName)
{
    m_messenger->send(channels::lifecycle, (u"AppLifecycleState."_s + stateName).toUtf8());
}

void ViewController::shutdown(std::function<void()> done, std::chrono::milliseconds bound)
{
    if (done)
        m_shutdownCallbacks.push_back(std::move(done));
    if (m_shutdown == ShutdownState::finished) {
        finishShutdown();
        return;
    }
    if (m_shutdown == ShutdownState::running)
        return;
    m_shutdown = ShutdownState::running;
    sendLifecycleState(u"detached"_s);
    // A hung App must not keep the process alive: the wait is bounded.
    m_shutdownBound.setSingleShot(true);
    m_shutdownBound.callOnTimeout(this, &ViewController::finishShutdown, Qt::UniqueConnection);
    m_shutdownBound.start(bound);
    // Delivered after the lifecycle message; no handler (nothing to finish) answers at once.
    QPointer<ViewController> self(this);
    m_messenger->send(channels::shutdown, QByteArray(), [self](const std::optional<QByteArray> &) {
        if (self)
            self->finishShutdown();
    });
}

void ViewController::finishShutdown()
{
    m_shutdown = ShutdownState::finished;
    m_shutdownBound.stop();
    const auto callbacks = std::exchange(m_shutdownCallbacks, {});
    for (const auto &callback : callbacks)
        callback();
}

} // namespace korvel::engine
