#pragma once

#include "../proxy/SystemProxy.h"

namespace korvel::tunnel {

// Linux on KDE Plasma: the "Proxy Settings" of kioslaverc through `kwriteconfig6` (or
// `kwriteconfig5`), then KIO is told to re-read them. Like the GNOME backend only the SOCKS proxy
// is set: Debian's v2ray core does not answer HTTP-proxy requests on its SOCKS port.
class KdeProxy : public SystemProxy
{
public:
    // Whether XDG_CURRENT_DESKTOP (a colon-separated list) names KDE.
    [[nodiscard]] static bool isRunningDesktop(const QString &xdgCurrentDesktop);

protected:
    QCoro::Task<> applyOn(QString host, quint16 port) override;
    QCoro::Task<> applyOff() override;
    QCoro::Task<std::optional<ProxyEndpoint>> readCurrent() override;

private:
    // Asks running KIO workers to reload the settings; without a session bus there is nobody to tell.
    static QCoro::Task<> notifyReparse();
};

} // namespace korvel::tunnel
