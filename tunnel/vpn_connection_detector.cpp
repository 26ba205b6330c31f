#include "korvel/tunnel/vpn_connection_detector.h"

#include <QNetworkInterface>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

const QStringList &VpnConnectionDetector::commonVpnInterfaceNamePatterns()
{
    static const QStringList patterns{u"tun"_s,   u"tap"_s, u"ppp"_s,       u"pptp"_s,    u"l2tp"_s,
                                      u"ipsec"_s, u"vpn"_s, u"wireguard"_s, u"openvpn"_s, u"softether"_s};
    return patterns;
}

bool VpnConnectionDetector::scanInterfaces()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto entries = interface.addressEntries();
        const bool hasUsableAddress = std::any_of(entries.begin(), entries.end(), [](const QNetworkAddressEntry &e) {
            const QHostAddress ip = e.ip();
            return !ip.isNull() && !ip.isLoopback() && !ip.isLinkLocal();
        });
        if (!hasUsableAddress)
            continue;
        const QString name = interface.name().toLower();
        for (const QString &pattern : commonVpnInterfaceNamePatterns()) {
            if (name.contains(pattern))
                return true;
        }
    }
    return false;
}

QCoro::Task<bool> VpnConnectionDetector::isVpnActive()
{
    try {
        co_return scanInterfaces();
    } catch (...) {
        co_return false;
    }
}

} // namespace korvel::tunnel
