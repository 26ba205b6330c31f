#include "korvel/tunnel/system/SystemTunnel.h"

namespace korvel::tunnel {

QByteArray SystemTunnelRequest::upCommand() const
{
    return "up socks=" + QByteArray::number(socksPort) + " dns=" + dns.toLatin1() + " bypass="
           + bypass.join(u',').toLatin1() + " killswitch=" + (killSwitch ? "1" : "0");
}

} // namespace korvel::tunnel
