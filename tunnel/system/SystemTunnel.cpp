#include "korvel/tunnel/system/SystemTunnel.h"

#include <QByteArrayList>
#include <QTcpServer>

#include <memory>
#include <vector>

namespace korvel::tunnel {

QByteArray SystemTunnelRequest::upCommand() const
{
    QByteArrayList endpoints;
    for (const DirectEndpoint &endpoint : bypass) {
        const QByteArray address = endpoint.address.toLatin1();
        endpoints << (address.contains(':') ? '[' + address + ']' : address) + ':' + QByteArray::number(endpoint.port);
    }
    return "up socks=" + QByteArray::number(socksPort) + " redirect=" + QByteArray::number(redirectPort)
           + " lookup=" + QByteArray::number(lookupPort) + " dns=" + dns.toLatin1() + " bypass="
           + endpoints.join(',') + " killswitch=" + (killSwitch ? "1" : "0");
}

QList<quint16> freeLoopbackPorts(int count)
{
    // All held open until the last is picked, so none is given twice.
    std::vector<std::unique_ptr<QTcpServer>> held;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress::LocalHost, 0))
            return {};
        ports << server->serverPort();
        held.push_back(std::move(server));
    }
    return ports;
}

} // namespace korvel::tunnel
