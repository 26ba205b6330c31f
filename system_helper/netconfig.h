#pragma once

// The nftables tables this helper owns and the rules it writes. Switching off is "delete our
// tables"; nothing else of the machine's ruleset, rules or routes is touched.

#include "request.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::helper {

inline constexpr const char *kTable = "korvel_vpn";
// The kill switch's block: a table of its own so it can outlive the interception.
inline constexpr const char *kBlockTable = "korvel_vpn_block";

// Where the helper's own children listen, on loopback.
struct Ports
{
    uint16_t dnsUdp = 0;   // UDP look-ups, relayed over TCP to the user's core's look-up port
    uint16_t forward6 = 0; // IPv6 TCP, handed to the user's core's SOCKS port; 0 where IPv6 is off
};

// Whether the user's core's own ports get traffic yet: only once the listeners on them are known to
// be the user's. Until then new IPv4 connections are refused, never sent directly.
enum class CorePorts { refused, served };

// One nft transaction that puts the interception in place, replacing an earlier one. user: the
// requesting user, the only one whose connections to the bypass endpoints go directly.
[[nodiscard]] std::string interceptionRules(const UpRequest &request, const Ports &ports, uid_t user, CorePorts core);
// The children's ports as the interception's rules in a listing of its table name them (for a
// clean-up after an earlier helper); zero for those not found.
[[nodiscard]] Ports portsInListing(const std::string &listing);
// One nft transaction that puts the block in place, replacing an earlier one.
[[nodiscard]] std::string blockRules(const UpRequest &request, uid_t user);
// One nft transaction that removes a table whether it exists or not.
[[nodiscard]] std::string deleteTableRules(const char *table);

} // namespace korvel::helper
