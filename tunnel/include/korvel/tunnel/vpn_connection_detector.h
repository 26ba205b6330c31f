#pragma once

#include <QCoroTask>
#include <QStringList>

namespace korvel::tunnel {

// Tells whether a VPN-like network interface is already up, by interface names alone.
class VpnConnectionDetector
{
public:
    VpnConnectionDetector() = delete;

    // True when an interface with a non-loopback, non-link-local address has a name containing one
    // of the VPN name patterns (compared in lower case). Never throws: any failure gives false.
    [[nodiscard]] static QCoro::Task<bool> isVpnActive();

private:
    [[nodiscard]] static const QStringList &commonVpnInterfaceNamePatterns();
    [[nodiscard]] static bool scanInterfaces();
};

} // namespace korvel::tunnel
