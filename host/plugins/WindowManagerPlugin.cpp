#include "WindowManagerPlugin.h"

#include <korvel/engine/Channels.h>
#include <korvel/engine/PluginRegistry.h>

#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QQuickWindow>

#include <cmath>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

constexpr int kMaxWindowSize = (1 << 24) - 1; // QWINDOWSIZE_MAX

// A positive, finite length in logical pixels, or -1.
int lengthArgument(const QVariantMap &arguments, const QString &key)
{
    bool ok = false;
    const double value = arguments.value(key).toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 1 || value > kMaxWindowSize)
        return -1;
    return int(std::lround(value));
}

void failNoWindow(const engine::MethodResult &result)
{
    result.error(u"no_window"_s, u"the main window is not available"_s);
}

} // namespace

void WindowManagerPlugin::registerWithRegistrar(engine::PluginRegistrar *registrar)
{
    // Lives as long as the messenger that serves its channel.
    auto *plugin = new WindowManagerPlugin(registrar, registrar->messenger());
    const engine::MethodChannel channel(registrar->messenger(), channels::windowManager);
    QPointer<WindowManagerPlugin> guard(plugin);
    channel.setMethodCallHandler([guard](const engine::MethodCall &call, const engine::MethodResult &result) {
        if (guard)
            guard->handle(call, result);
        else
            failNoWindow(result);
    });
}

WindowManagerPlugin::WindowManagerPlugin(engine::PluginRegistrar *registrar, QObject *parent)
    : QObject(parent)
    , m_registrar(registrar)
{
}

QQuickWindow *WindowManagerPlugin::window() const
{
    return m_registrar->window();
}

void WindowManagerPlugin::handle(const engine::MethodCall &call, const engine::MethodResult &result)
{
    QQuickWindow *target = window();
    if (!target) {
        failNoWindow(result);
        return;
    }
    const QVariantMap arguments = call.arguments.toMap();
    const QString &method = call.method;

    if (method == u"ensureInitialized"_s) {
        result.success();
    } else if (method == u"waitUntilReadyToShow"_s) {
        waitUntilReady(target, result);
    } else if (method == u"setSize"_s) {
        const int width = lengthArgument(arguments, u"width"_s);
        const int height = lengthArgument(arguments, u"height"_s);
        if (width < 0 || height < 0) {
            result.error(u"bad_arguments"_s, u"setSize needs a positive width and height"_s);
            return;
        }
        const QSize size(width, height);
        // A fixed-size window stays fixed, at the new size. resize() keeps the position.
        if (!m_resizable)
            applySizeLimits(target, size);
        target->resize(size);
        result.success();
    } else if (method == u"setResizable"_s || method == u"setMaximizable"_s) {
        const QVariant value = arguments.value(u"value"_s);
        if (value.typeId() != QMetaType::Bool) {
            result.error(u"bad_arguments"_s, method + u" needs a boolean value"_s);
            return;
        }
        if (method == u"setResizable"_s) {
            m_resizable = value.toBool();
            applySizeLimits(target, m_resizable ? QSize() : target->size());
        } else {
            // Custom hints so the window system honours the missing maximize button.
            Qt::WindowFlags flags = target->flags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                    | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                                    | Qt::WindowCloseButtonHint;
            flags.setFlag(Qt::WindowMaximizeButtonHint, value.toBool());
            target->setFlags(flags);
        }
        result.success();
    } else if (method == u"focus"_s) {
        target->raise();
        target->requestActivate();
        result.success();
    } else if (method == u"setIcon"_s) {
        const QString path = arguments.value(u"path"_s).toString();
        if (path.isEmpty() || !QFileInfo(path).isFile() || !QImageReader(path).canRead()) {
            result.error(u"icon_unreadable"_s, u"no readable icon at "_s + path);
            return;
        }
        target->setIcon(QIcon(path));
        result.success();
    } else {
        result.notImplemented();
    }
}

void WindowManagerPlugin::applySizeLimits(QQuickWindow *target, const QSize &size) const
{
    // An empty size lifts the limits; otherwise minimum = maximum = size.
    target->setMaximumSize(QSize(kMaxWindowSize, kMaxWindowSize));
    target->setMinimumSize(size.isEmpty() ? QSize(0, 0) : size);
    if (!size.isEmpty())
        target->setMaximumSize(size);
}

void WindowManagerPlugin::waitUntilReady(QQuickWindow *target, const engine::MethodResult &result)
{
    m_waiting.push_back(result);
    if (m_watched != target) {
        if (m_watched)
            m_watched->removeEventFilter(this);
        m_watched = target;
        target->installEventFilter(this);
        connect(target, &QObject::destroyed, this, [this]() {
            auto waiting = std::exchange(m_waiting, {});
            for (const auto &pending : waiting)
                failNoWindow(pending);
        });
    }
    answerIfReady();
}

bool WindowManagerPlugin::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watched && !m_waiting.empty()) {
        switch (event->type()) {
        case QEvent::Expose:
        case QEvent::Show:
        case QEvent::WindowStateChange:
            // Checked after the window has handled the event, when its exposure is up to date.
            QMetaObject::invokeMethod(this, &WindowManagerPlugin::answerIfReady, Qt::QueuedConnection);
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void WindowManagerPlugin::answerIfReady()
{
    if (!m_watched || m_waiting.empty() || !m_watched->isExposed())
        return;
    // The settings that follow are meant for a normal window: bring it back from full screen,
    // maximised or minimised first.
    if (m_watched->windowStates() != Qt::WindowNoState)
        m_watched->setWindowStates(Qt::WindowNoState);
    auto waiting = std::exchange(m_waiting, {});
    for (const auto &pending : waiting)
        pending.success();
}

} // namespace korvel::host
