#pragma once

// The numbers of what the helper owns beyond its nftables tables, for the UDP it carries: read by
// the helper and by the tests that check nothing of it is left behind.

#include <cstdint>

namespace korvel::system_helper {

// The mark the interception's rules set on UDP to be carried; no other rule of ours uses marks.
inline constexpr uint32_t kUdpMark = 0x6b76706e;
// The routing table (one local route: everything to loopback) and its policy rule's priority,
// ahead of the main table's.
inline constexpr uint32_t kUdpRouteTable = 27510;
inline constexpr uint32_t kUdpRulePriority = 27510;

} // namespace korvel::system_helper
