#pragma once

#include <QString>
#include <QStringList>

namespace korvel::tunnel {

// What goes past the tunnel, as the user chose it. Plain data, already checked: the page builds it
// from the options (the Russian sites' list expanded into names), the core's routing and the
// privileged side's rules are made from it.
struct SplitRouting
{
    // "Through the VPN everything but the list" (the default) or "only the list".
    enum class Direction { allButListed, onlyListed };
    Direction direction = Direction::allButListed;
    // Each name matches itself and every name below it: lower-case ASCII (an internationalized name
    // in its "xn--" form), no trailing dot. A zone such as "ru" is a name too.
    QStringList domains;
    // Addresses and ranges in canonical CIDR form ("192.0.2.0/24", "2001:db8::/32"; a single
    // address is "/32" or "/128").
    QStringList networks;

    // No rule: every connection goes through the tunnel, as without this feature.
    [[nodiscard]] bool isEmpty() const { return domains.isEmpty() && networks.isEmpty(); }
    friend bool operator==(const SplitRouting &, const SplitRouting &) = default;
};

} // namespace korvel::tunnel
