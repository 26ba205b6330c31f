#pragma once

#include "../proxy/SystemProxy.h"

#include <QStringList>

namespace korvel::tunnel {

// macOS: the web and SOCKS proxies of every enabled network service (Wi-Fi, Ethernet, USB and
// Thunderbolt networking, ...) through `networksetup`, so traffic goes to the core whichever
// service carries it.
class NetworksetupProxy : public SystemProxy
{
public:
    // The enabled services in the answer of `networksetup -listallnetworkservices`: its first line
    // explains the asterisk, then one service a line, a disabled one marked with a leading "*".
    [[nodiscard]] static QStringList enabledServices(const QString &listing);

protected:
    QCoro::Task<> applyOn(QString host, quint16 port) override;
    QCoro::Task<> applyOff() override;
    QCoro::Task<std::optional<ProxyEndpoint>> readCurrent() override;

private:
    QCoro::Task<QStringList> listEnabledServices();

    // Services this run pointed at the core: switched off again even when the listing fails or no
    // longer names them as enabled.
    QStringList m_pointed;
};

} // namespace korvel::tunnel
