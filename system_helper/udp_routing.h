#pragma once

// The policy rule and the routing table of our own that take the UDP the rules marked to loopback,
// where the relay's transparent sockets receive it. Set through rtnetlink, in the helper's process;
// nothing else of the machine's rules and routes is touched.

#include <korvel/system_helper/udp_routing_ids.h>

namespace korvel::helper {

using system_helper::kUdpMark;
using system_helper::kUdpRouteTable;
using system_helper::kUdpRulePriority;

// Puts the rule and the route in place for IPv4 and, with ipv6, IPv6; what is there already stays
// as it is (never a second copy). False when the kernel refused one.
bool addUdpRouting(bool ipv6);
// Removes both for both families, however many an earlier helper left; true when none remains.
bool removeUdpRouting();

} // namespace korvel::helper
