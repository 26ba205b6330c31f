#include "korvel/tunnel/core_warm_up.h"

#include <QTcpSocket>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace korvel::tunnel {

namespace {

// The first element of the array under `key`, or null.
const json *firstOf(const json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_array() || object.at(key).empty())
        return nullptr;
    return &object.at(key).front();
}

} // namespace

std::optional<CoreServer> coreServerOf(const QString &config)
{
    const json document = json::parse(config.toStdString(), nullptr, false);
    const json *outbound = firstOf(document, "outbounds");
    const json *server = outbound && outbound->contains("settings") ? firstOf(outbound->at("settings"), "vnext") : nullptr;
    if (!server || !server->is_object() || !server->contains("address") || !server->at("address").is_string()
        || !server->contains("port") || !server->at("port").is_number_unsigned())
        return std::nullopt;
    const auto port = server->at("port").get<std::uint64_t>();
    const QString host = QString::fromStdString(server->at("address").get<std::string>());
    if (host.isEmpty() || port == 0 || port > 65535)
        return std::nullopt;
    return CoreServer{host, quint16(port)};
}

QByteArray CoreWarmUp::socksRequest(const CoreServer &server)
{
    // No authentication; then CONNECT to the server by address, or by name.
    QByteArray request("\x05\x01\x00\x05\x01\x00", 6);
    const QHostAddress address(server.host);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        request += char(0x01);
        for (int shift = 24; shift >= 0; shift -= 8)
            request += char((v4 >> shift) & 0xff);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        request += char(0x04);
        request += QByteArray(reinterpret_cast<const char *>(v6.c), 16);
    } else {
        const QByteArray name = server.host.toUtf8().left(255);
        request += char(0x03);
        request += char(name.size());
        request += name;
    }
    request += char(server.port >> 8);
    request += char(server.port & 0xff);
    return request;
}

CoreWarmUp::CoreWarmUp(const QHostAddress &core, quint16 socksPort, const CoreServer &server)
    : m_socket(std::make_unique<QTcpSocket>())
{
    m_socket->connectToHost(core, socksPort);
    // Written once connected: QTcpSocket keeps it until then.
    m_socket->write(socksRequest(server));
}

CoreWarmUp::~CoreWarmUp()
{
    m_socket->abort();
}

} // namespace korvel::tunnel
