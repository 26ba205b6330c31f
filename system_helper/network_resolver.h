#pragma once

// The network's own resolver, as the machine's configuration names it: where the look-up relay asks
// for listed names, so that they get the address a local network (and its CDNs) would give.

#include "request.h"

#include <optional>
#include <string>

namespace korvel::helper {

// The first usable nameserver of resolv.conf's text; nullopt when it names none (or only
// loopback ones, such as systemd-resolved's stub).
[[nodiscard]] std::optional<Address> nameserverIn(const std::string &resolvConf);

// /etc/resolv.conf's first resolver; behind systemd-resolved's stub (127.0.0.53), the upstream one
// it lists in /run/systemd/resolve/resolv.conf. Both root's files, read at each up.
[[nodiscard]] std::optional<Address> networkResolver();

} // namespace korvel::helper
