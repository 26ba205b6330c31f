#pragma once

#include "../proxy/SystemProxy.h"

namespace korvel::tunnel {

// macOS: the web and SOCKS proxies of the "wi-fi" network service through `networksetup`.
class NetworksetupProxy : public SystemProxy
{
protected:
    QCoro::Task<> applyOn(QString host, quint16 port) override;
    QCoro::Task<> applyOff() override;
    QCoro::Task<std::optional<ProxyEndpoint>> readCurrent() override;
};

} // namespace korvel::tunnel
