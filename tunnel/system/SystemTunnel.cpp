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
           + endpoints.join(',') + " killswitch=" + (killSwitch ? "1" : "0")
           + (!routing.isEmpty() && routing.direction == SplitRouting::Direction::onlyListed ? " split=tunnel" : "");
}

namespace {

// The helper reads lines of at most 2,048 bytes: the entries go in as many lines as they need.
constexpr qsizetype kMaxLine = 2048;

void appendLists(QByteArrayList &lines, const QByteArray &command, const QStringList &entries)
{
    QByteArray line;
    for (const QString &entry : entries) {
        const QByteArray text = entry.toLatin1();
        if (!line.isEmpty() && line.size() + 1 + text.size() > kMaxLine) {
            lines << line;
            line.clear();
        }
        line += line.isEmpty() ? command + ' ' + text : ',' + text;
    }
    if (!line.isEmpty())
        lines << line;
}

} // namespace

QByteArrayList SystemTunnelRequest::listCommands() const
{
    QByteArrayList lines;
    appendLists(lines, "direct-domains", routing.domains);
    appendLists(lines, "direct-nets", routing.networks);
    return lines;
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
