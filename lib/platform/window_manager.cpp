#include "window_manager.h"

#include "korvel/engine/Channels.h"

using namespace Qt::StringLiterals;

namespace korvel {

namespace {
// Built outside the coroutines: g++ 12 mis-compiles brace-initialised maps inside co_await expressions.
QVariant valueArgument(bool value)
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
    co_await m_channel.invoke(u"ensureInitialized"_s);
}

QCoro::Task<> WindowManager::waitUntilReadyToShow() const
{
    co_await m_channel.invoke(u"waitUntilReadyToShow"_s);
}

QCoro::Task<> WindowManager::setSize(double width, double height, bool animate) const
{
    QVariantMap arguments;
    arguments.insert(u"width"_s, width);
    arguments.insert(u"height"_s, height);
    arguments.insert(u"animate"_s, animate);
    co_await m_channel.invoke(u"setSize"_s, arguments);
}

QCoro::Task<> WindowManager::setResizable(bool value) const
{
    co_await m_channel.invoke(u"setResizable"_s, valueArgument(value));
}

QCoro::Task<> WindowManager::setMaximizable(bool value) const
{
    co_await m_channel.invoke(u"setMaximizable"_s, valueArgument(value));
}

QCoro::Task<> WindowManager::focus() const
{
    co_await m_channel.invoke(u"focus"_s);
}

QCoro::Task<> WindowManager::setIcon(QString path) const
{
    QVariantMap arguments;
    arguments.insert(u"path"_s, path);
    co_await m_channel.invoke(u"setIcon"_s, arguments);
}

} // namespace korvel
