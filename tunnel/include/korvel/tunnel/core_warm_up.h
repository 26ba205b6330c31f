#pragma once

#include <QHostAddress>
#include <QString>

#include <memory>
#include <optional>

class QTcpSocket;

namespace korvel::tunnel {

// The server the core's outbound reaches (the configuration's first VLESS server).
struct CoreServer
{
    QString host;
    quint16 port = 0;
};

// The configuration's server; none when the configuration names none.
[[nodiscard]] std::optional<CoreServer> coreServerOf(const QString &config);

// One connection through a core that has just started, held while a switch-on still waits for its
// key's answer. A fresh core's first connection to the server costs it a one-time set-up (10-16 ms
// on a fast machine, against 1.5-2.5 ms for later ones), which the user's first connection then no
// longer pays. It asks the core for the server's own address, so nothing but the server is
// reached, sends nothing through it and reads nothing; it ends when this object goes.
class CoreWarmUp
{
public:
    CoreWarmUp(const QHostAddress &core, quint16 socksPort, const CoreServer &server);
    ~CoreWarmUp();
    CoreWarmUp(const CoreWarmUp &) = delete;
    CoreWarmUp &operator=(const CoreWarmUp &) = delete;

    // The SOCKS greeting and CONNECT request, sent in one write (the core reads them in turn).
    [[nodiscard]] static QByteArray socksRequest(const CoreServer &server);

private:
    std::unique_ptr<QTcpSocket> m_socket;
};

} // namespace korvel::tunnel
