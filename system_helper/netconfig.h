#pragma once

// The marks, routing table and nftables tables this helper owns, and the rules it writes.
// Switching off is "delete our tables, our rules, our routes"; nothing else is touched.

#include "request.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::helper {

// Packets to send into the tunnel: routed to loopback, handed to the privileged core.
inline constexpr uint32_t kInterceptMark = 0x4b56;
// The privileged core's own sockets: never intercepted.
inline constexpr uint32_t kCoreMark = 0x4b57;
inline constexpr uint32_t kRouteTable = 19286;
inline constexpr uint32_t kRulePriority = 19286;
inline constexpr const char *kTable = "korvel_vpn";
// The kill switch's block: a table of its own so it can outlive the interception.
inline constexpr const char *kBlockTable = "korvel_vpn_block";

// Where the privileged side listens, all on loopback.
struct Ports
{
    uint16_t transparent = 0; // TCP taken by TPROXY, destination kept (and sniffed)
    uint16_t dnsTcp = 0;      // TCP to port 53, sent to the chosen resolver
    uint16_t dnsUdp = 0;      // UDP to port 53, relayed over TCP into dnsTcp
};

// One nft transaction that puts the interception in place, replacing an earlier one.
[[nodiscard]] std::string interceptionRules(const UpRequest &request, const Ports &ports);
// One nft transaction that puts the block in place, replacing an earlier one.
[[nodiscard]] std::string blockRules(const UpRequest &request);
// One nft transaction that removes a table whether it exists or not.
[[nodiscard]] std::string deleteTableRules(const char *table);

// `ip -batch` input that adds the policy route of one family (run with -4 or -6).
[[nodiscard]] std::string routeAddBatch(bool v6);
// The same for removing, rules added more than once by a crashed run too; lines fail where there
// is nothing to remove (run with -force).
[[nodiscard]] std::string routeRemoveBatch();

} // namespace korvel::helper
