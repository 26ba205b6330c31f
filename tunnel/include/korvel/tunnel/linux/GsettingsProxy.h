#pragma once

#include "../proxy/SystemProxy.h"

namespace korvel::tunnel {

// Linux: the GNOME proxy settings (org.gnome.system.proxy) through GIO's GSettings, in-process: each
// switch is one change of the settings store. Only the SOCKS proxy is set: Debian's v2ray core does
// not answer HTTP-proxy requests on its SOCKS port.
class GsettingsProxy : public SystemProxy
{
protected:
    QCoro::Task<> applyOn(QString host, quint16 port) override;
    QCoro::Task<> applyOff() override;
    QCoro::Task<std::optional<ProxyEndpoint>> readCurrent() override;
};

} // namespace korvel::tunnel
