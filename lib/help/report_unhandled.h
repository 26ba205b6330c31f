#pragma once

#include "korvel/engine/Console.h"
#include "korvel/engine/MethodChannel.h"

#include <exception>

namespace korvel {

// The one console line for a failure nothing else handled. A call the engine answered as it went
// away (channel_closed) is the client ending, not a failure: it is not printed.
inline void reportUnhandled(const std::exception &error)
{
    if (engine::isChannelClosed(error))
        return;
    consoleLine(QStringLiteral("Unhandled exception: ") + QString::fromUtf8(error.what()));
}

} // namespace korvel
