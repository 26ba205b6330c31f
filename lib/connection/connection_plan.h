#pragma once

#include "korvel/tunnel/split_routing.h"
#include "korvel/tunnel/zeltrun.h"

#include <QString>
#include <QStringList>

namespace korvel {

// What one switch-on asks for: the page has checked the key and chosen the server.
struct ConnectionPlan
{
    QString accessLink;
    // The chosen server's address as the service lists it (a name or an address).
    QString server;
    tunnel::ConnectionType mode = tunnel::ConnectionType::systemProxy;
    bool killSwitch = false;
    // Every server of the list: in the whole-system mode they go directly, never into the tunnel.
    QStringList listedServers;
    // What goes past the tunnel; empty when no rule is on.
    tunnel::SplitRouting routing;
};

} // namespace korvel
