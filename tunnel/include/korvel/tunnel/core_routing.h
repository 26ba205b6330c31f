#pragma once

#include "split_routing.h"

#include <QByteArray>

namespace korvel::tunnel {

// The core's rules for what goes past the tunnel, a configuration file of their own that the core
// merges over "config.json" (which stays byte for byte what it was without rules). Only written
// while a rule is on. The core appends the outbounds of a merged file whose name holds "tail" and
// puts those of any other first, where the first one becomes the default: the direct outbound must
// never be that.
inline constexpr auto kCoreRoutingFile = "core-routing-tail.json";

// The rules for `routing`, which must not be empty: the programs that use the SOCKS port reach listed
// names and ranges through a direct ("freedom") outbound, everything else through the tunnel; or,
// for "only the list", the other way round. Connections the whole-system mode's interception hands
// the core are left to that mode's own rules: a direct connection from there would be intercepted
// again.
[[nodiscard]] QByteArray coreRoutingSettings(const SplitRouting &routing);

} // namespace korvel::tunnel
