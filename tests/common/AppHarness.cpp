#include "AppHarness.h"
#include "LoopbackProbe.h"

#include "app_services.h"
#include "connection/core_operations.h"
#include "main.h"
#include "main_screen_state.h"

#include "korvel/engine/Channels.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

using namespace Qt::StringLiterals;

namespace korvel::test {

namespace {

// The harness whose console capture is active, and the handler it replaced.
AppHarness *capturingHarness = nullptr;
QtMessageHandler previousHandler = nullptr;

void collectItems(QQuickItem *item, QList<QQuickItem *> &out)
{
    if (!item)
        return;
    out.append(item);
    for (QQuickItem *child : item->childItems())
        collectItems(child, out);
}

QVariantMap argumentMap(const engine::MethodCall &call)
{
    return call.arguments.toMap();
}

} // namespace

AppHarness::AppHarness(QObject *parent)
    : QObject(parent)
{
    // Offscreen tests have no GPU: the software scene graph renders and grabs reliably.
    static const bool softwareScene = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    Q_UNUSED(softwareScene);

    m_documentsDir = m_root.filePath(u"Documents"_s);
    m_supportDir = m_root.filePath(u"Application Support"_s);
    QDir().mkpath(m_documentsDir);
    QDir().mkpath(m_supportDir);

    capturingHarness = this;
    previousHandler = qInstallMessageHandler(&AppHarness::messageHandler);

    m_controller = std::make_unique<engine::ViewController>();
    m_window = std::make_unique<QQuickWindow>();
    m_window->resize(m_controller->preferredSize());
    m_controller->attachToWindow(m_window.get());
    installFakes();
}

AppHarness::~AppHarness()
{
    // The scene goes first, while its engine still exists, and the connection page's tunnel stop
    // (proxy off, core down) runs to its end while the engine still answers its channels; then the
    // engine, then the window.
    m_controller->unloadApp(std::chrono::seconds(15));
    m_controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_window.reset();

    if (m_timersChanged)
        MainScreenState::setDefaultDurations({});
    if (capturingHarness == this) {
        qInstallMessageHandler(previousHandler);
        capturingHarness = nullptr;
        previousHandler = nullptr;
    }
}

void AppHarness::messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (capturingHarness)
        capturingHarness->m_lines.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

void AppHarness::setRootScreenTimers(std::chrono::milliseconds splash, std::chrono::milliseconds returnDelay)
{
    MainScreenState::setDefaultDurations({splash, returnDelay});
    m_timersChanged = true;
}

void AppHarness::setDocumentsDirectory(const QString &path)
{
    m_documentsDir = path;
}

void AppHarness::setSupportDirectory(const QString &path)
{
    m_supportDir = path;
}

bool AppHarness::writeDocumentsFile(const QString &fileName, const QByteArray &content) const
{
    if (m_documentsDir.isEmpty())
        return false;
    QFile file(QDir(m_documentsDir).filePath(fileName));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray AppHarness::readDocumentsFile(const QString &fileName) const
{
    QFile file(QDir(m_documentsDir).filePath(fileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void AppHarness::holdDirectoryAnswers(bool hold)
{
    m_holdAnswers = hold;
    if (!hold)
        releaseDirectoryAnswers();
}

void AppHarness::releaseDirectoryAnswers()
{
    const auto answers = std::exchange(m_heldAnswers, {});
    for (const auto &answer : answers)
        answer();
}

void AppHarness::answerDirectory(const QString &path, const engine::MethodResult &result)
{
    auto answer = [path, result]() { result.success(path.isEmpty() ? QVariant() : QVariant(path)); };
    if (m_holdAnswers)
        m_heldAnswers.append(answer);
    else
        answer();
}

QStringList AppHarness::windowRequestMethods() const
{
    QStringList methods;
    for (const auto &request : m_windowRequests)
        methods.append(request.method);
    return methods;
}

void AppHarness::setChannelHandler(const QString &channel, const engine::MethodChannel::Handler &handler)
{
    engine::MethodChannel(m_controller->messenger(), channel).setMethodCallHandler(handler);
}

void AppHarness::installFakes()
{
    setChannelHandler(channels::standardDirectories, [this](const engine::MethodCall &call, const engine::MethodResult &result) {
        if (call.method == u"getApplicationDocumentsDirectory"_s)
            answerDirectory(m_documentsDir, result);
        else if (call.method == u"getApplicationSupportDirectory"_s)
            answerDirectory(m_supportDir, result);
        else
            result.notImplemented();
    });

    setChannelHandler(channels::linkOpener, [this](const engine::MethodCall &call, const engine::MethodResult &result) {
        const QString url = argumentMap(call).value(u"url"_s).toString();
        if (call.method == u"canLaunch"_s) {
            m_canLaunchUrls.append(url);
            result.success(m_canLaunch);
        } else if (call.method == u"launch"_s) {
            m_launchedUrls.append(url);
            result.success(true);
        } else {
            result.notImplemented();
        }
    });

    setChannelHandler(channels::windowManager, [this](const engine::MethodCall &call, const engine::MethodResult &result) {
        m_windowRequests.append({call.method, argumentMap(call)});
        if (!m_failingWindowMethod.isEmpty() && call.method == m_failingWindowMethod) {
            result.error(u"window_error"_s, u"The window refused "_s + call.method);
            return;
        }
        if (call.method == u"setSize"_s) {
            const QVariantMap arguments = argumentMap(call);
            m_window->resize(qRound(arguments.value(u"width"_s).toDouble()),
                             qRound(arguments.value(u"height"_s).toDouble()));
        } else if (call.method == u"focus"_s) {
            // What the host's window manager does, so the keyboard's place can be tested.
            m_window->raise();
            m_window->requestActivate();
        }
        result.success(true);
    });

    setChannelHandler(channels::zeltrun, [this](const engine::MethodCall &call, const engine::MethodResult &result) {
        if (call.method == u"getXRayPath"_s)
            result.success(m_xrayPath);
        else
            result.notImplemented();
    });

    setChannelHandler(channels::connectivity, [](const engine::MethodCall &call, const engine::MethodResult &result) {
        if (call.method == u"check"_s)
            result.success(u"ethernet"_s);
        else
            result.notImplemented();
    });

    setChannelHandler(channels::screenInfo, [](const engine::MethodCall &call, const engine::MethodResult &result) {
        if (call.method != u"getScreens"_s) {
            result.notImplemented();
            return;
        }
        QVariantMap screen;
        screen.insert(u"name"_s, u"offscreen"_s);
        screen.insert(u"width"_s, 1920);
        screen.insert(u"height"_s, 1080);
        screen.insert(u"devicePixelRatio"_s, 1.0);
        result.success(QVariantList{screen});
    });
}

bool AppHarness::start()
{
    if (m_started)
        return false;
    m_started = true;
    if (!m_controller->startApp(&korvel_app_main))
        return false;
    // The services exist from App's first step on; the connection page comes later.
    if (AppServices *appServices = services()) {
        appServices->setLatencyProbe({testing::loopbackOnlyConnect()});
        if (m_systemTunnel)
            appServices->setSystemTunnel(std::move(m_systemTunnel));
        startedClientsOperations().push_back(appServices->coreOperations());
    }
    m_window->show();
    return QTest::qWaitForWindowExposed(m_window.get(), 5000);
}

QQmlEngine *AppHarness::qmlEngine() const
{
    return m_controller->qmlEngine();
}

engine::BinaryMessenger *AppHarness::messenger() const
{
    return m_controller->messenger();
}

std::vector<std::shared_ptr<CoreOperations>> &AppHarness::startedClientsOperations()
{
    static std::vector<std::shared_ptr<CoreOperations>> operations;
    return operations;
}

int AppHarness::runningCoreOperations()
{
    int running = 0;
    for (const std::shared_ptr<CoreOperations> &operations : startedClientsOperations())
        running += operations->running();
    return running;
}

AppServices *AppHarness::services() const
{
    return m_controller->qmlEngine()->findChild<AppServices *>(QString(), Qt::FindDirectChildrenOnly);
}

bool AppHarness::isShown(QQuickItem *item) const
{
    if (!item || item->window() != m_window.get() || !item->isVisible() || item->opacity() <= 0.0)
        return false;
    for (QQuickItem *parent = item->parentItem(); parent; parent = parent->parentItem()) {
        if (!parent->isVisible() || parent->opacity() <= 0.0)
            return false;
    }
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return rect.intersects(QRectF(QPointF(0, 0), QSizeF(m_window->size())));
}

QQuickItem *AppHarness::findItem(const QString &objectName, int timeoutMs) const
{
    QQuickItem *found = nullptr;
    auto search = [&]() {
        QList<QQuickItem *> items;
        collectItems(m_window->contentItem(), items);
        QQuickItem *hidden = nullptr;
        for (QQuickItem *item : items) {
            if (item->objectName() != objectName)
                continue;
            if (isShown(item)) {
                found = item;
                return true;
            }
            if (!hidden)
                hidden = item;
        }
        found = hidden;
        return found != nullptr;
    };
    if (!search())
        (void)QTest::qWaitFor(search, timeoutMs);
    return found;
}

QObject *AppHarness::findObject(const QString &objectName, int timeoutMs) const
{
    QObject *found = nullptr;
    auto search = [&]() {
        found = m_window->contentItem()->findChild<QObject *>(objectName);
        if (!found) {
            QList<QQuickItem *> items;
            collectItems(m_window->contentItem(), items);
            for (QQuickItem *item : items) {
                if (item->objectName() == objectName) {
                    found = item;
                    break;
                }
                if ((found = item->findChild<QObject *>(objectName)))
                    break;
            }
        }
        return found != nullptr;
    };
    if (!search())
        (void)QTest::qWaitFor(search, timeoutMs);
    return found;
}

QQuickItem *AppHarness::waitForVisibleItem(const QString &objectName, int timeoutMs) const
{
    QQuickItem *found = nullptr;
    (void)QTest::qWaitFor([&]() {
        found = findItem(objectName, 0);
        return isShown(found);
    }, timeoutMs);
    return isShown(found) ? found : nullptr;
}

bool AppHarness::waitForItemGone(const QString &objectName, int timeoutMs) const
{
    return QTest::qWaitFor([&]() { return !isShown(findItem(objectName, 0)); }, timeoutMs);
}

bool AppHarness::waitForProperty(QObject *object, const char *name, const QVariant &value, int timeoutMs)
{
    if (!object)
        return false;
    return QTest::qWaitFor([&]() { return object->property(name) == value; }, timeoutMs);
}

bool AppHarness::click(QQuickItem *item) const
{
    if (!item)
        return false;
    return click(item, QPointF(item->width() / 2, item->height() / 2));
}

bool AppHarness::click(QQuickItem *item, QPointF offset) const
{
    if (!isShown(item))
        return false;
    // Let pending layout and animations settle so the item is where it is drawn.
    QTest::qWait(20);
    const QPoint point = item->mapToScene(offset).toPoint();
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, point);
    return true;
}

bool AppHarness::typeText(QQuickItem *item, const QString &text) const
{
    if (!isShown(item))
        return false;
    item->forceActiveFocus(Qt::OtherFocusReason);
    if (!QTest::qWaitFor([item]() { return item->hasActiveFocus(); }, 1000))
        return false;
    for (const QChar ch : text) {
        const ushort code = ch.toUpper().unicode();
        const auto key = code < 0x80 ? Qt::Key(code) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Press, m_window.get(), key, QString(ch), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, m_window.get(), key, QString(ch), Qt::NoModifier);
    }
    return true;
}

void AppHarness::pressKey(int key, Qt::KeyboardModifiers modifiers) const
{
    QTest::keyClick(m_window.get(), Qt::Key(key), modifiers);
}

bool AppHarness::waitForConsoleLine(const QString &line, int timeoutMs) const
{
    return QTest::qWaitFor([&]() { return m_lines.contains(line); }, timeoutMs);
}

bool AppHarness::waitForConsoleLineStartingWith(const QString &prefix, int timeoutMs) const
{
    return QTest::qWaitFor([&]() {
        return std::any_of(m_lines.cbegin(), m_lines.cend(), [&](const QString &l) { return l.startsWith(prefix); });
    }, timeoutMs);
}

QImage AppHarness::grab() const
{
    return m_window->grabWindow();
}

QString AppHarness::saveScreenshot(const QString &name) const
{
    const QString base = qEnvironmentVariableIsSet("KORVEL_TEST_BINARY_DIR")
        ? qEnvironmentVariable("KORVEL_TEST_BINARY_DIR")
        : QDir::currentPath();
    const QString folder = QDir(base).filePath(u"screenshots"_s);
    QDir().mkpath(folder);
    const QImage image = grab();
    if (image.isNull())
        return {};
    const QString path = QDir(folder).filePath(name + u".png"_s);
    return image.save(path, "PNG") ? path : QString();
}

void AppHarness::wait(int ms)
{
    QTest::qWait(ms);
}

} // namespace korvel::test
