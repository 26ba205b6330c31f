#include "korvel/tunnel/zeltrun_method_channel.h"

#include <korvel/engine/Channels.h>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

MethodChannelZeltrun::MethodChannelZeltrun(engine::BinaryMessenger *messenger)
    : m_channel(messenger, channels::zeltrun)
{
}

QCoro::Task<std::optional<QString>> MethodChannelZeltrun::getXRayPath()
{
    const QString method = u"getXRayPath"_s;
    const QVariant reply = co_await m_channel.invoke(method);
    if (!reply.isValid() || reply.isNull())
        co_return std::nullopt;
    co_return reply.toString();
}

} // namespace korvel::tunnel
