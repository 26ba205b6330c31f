#include "window_manager.h"

#include "korvel/engine/Channels.h"

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

// Calls a window-management method. Method name and arguments are named locals in the coroutine:
// g++ 12 may destroy temporaries of a co_await operand twice.
QCoro::Task<> call(engine::MethodChannel channel, QString method, QVariantMap arguments = {})
{
    const QVariant argumentValue = arguments.isEmpty() ? QVariant() : QVariant(arguments);
    const QVariant reply = co_await channel.invoke(method, argumentValue);
    Q_UNUSED(reply);
}

QVariantMap valueArgument(bool value)
{
    QVariantMap arguments;
    arguments.insert(u"value"_s, value);
    return arguments;
}

} // namespace

WindowManager::WindowManager(engine::BinaryMessenger *messenger)
    : m_channel(messenger, channels::windowManager)
{
}

QCoro::Task<> WindowManager::ensureInitialized() const
{
    return call(m_channel, u"ensureInitialized"_s);
}

QCoro::Task<> WindowManager::waitUntilReadyToShow() const
{
    return call(m_channel, u"waitUntilReadyToShow"_s);
}

QCoro::Task<> WindowManager::setSize(double width, double height, bool animate) const
{
    QVariantMap arguments;
    arguments.insert(u"width"_s, width);
    arguments.insert(u"height"_s, height);
    arguments.insert(u"animate"_s, animate);
    return call(m_channel, u"setSize"_s, arguments);
}

QCoro::Task<> WindowManager::setResizable(bool value) const
{
    return call(m_channel, u"setResizable"_s, valueArgument(value));
}

QCoro::Task<> WindowManager::setMaximizable(bool value) const
{
    return call(m_channel, u"setMaximizable"_s, valueArgument(value));
}

QCoro::Task<> WindowManager::focus() const
{
    return call(m_channel, u"focus"_s);
}

QCoro::Task<> WindowManager::setIcon(QString path) const
{
    QVariantMap arguments;
    arguments.insert(u"path"_s, path);
    return call(m_channel, u"setIcon"_s, arguments);
}

} // namespace korvel
