#pragma once

#include "../network/NetworkEvents.h"

namespace korvel::tunnel {

// macOS: no whole-system mode, so nothing needs re-applying; never emits.
class NullNetworkEvents : public NetworkEvents
{
    Q_OBJECT
public:
    using NetworkEvents::NetworkEvents;

    [[nodiscard]] bool isWatching() const override { return false; }
    [[nodiscard]] bool isSleeping() const override { return false; }
};

} // namespace korvel::tunnel
