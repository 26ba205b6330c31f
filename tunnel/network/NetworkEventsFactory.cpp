#include "korvel/tunnel/network/NetworkEvents.h"

#if defined(KORVEL_NETWORK_EVENTS_NETLINK)
#include "korvel/tunnel/linux/NetlinkNetworkEvents.h"
#include <QDBusConnection>
#else
#include "korvel/tunnel/macos/NullNetworkEvents.h"
#endif

namespace korvel::tunnel {

std::unique_ptr<NetworkEvents> createNetworkEvents(QObject *parent)
{
#if defined(KORVEL_NETWORK_EVENTS_NETLINK)
    return std::make_unique<NetlinkNetworkEvents>(QDBusConnection::systemBus(), NetlinkNetworkEvents::Settle{}, parent);
#else
    return std::make_unique<NullNetworkEvents>(parent);
#endif
}

} // namespace korvel::tunnel
