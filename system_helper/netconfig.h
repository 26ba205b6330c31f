#pragma once

// The nftables tables this helper owns and the rules it writes. Switching off is "delete our
// tables"; nothing else of the machine's ruleset, rules or routes is touched.

#include "request.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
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
    uint16_t udp = 0;      // other UDP (TPROXY, on 127.0.0.1 and [::1]), carried by the UDP relay
};

// Where the look-up relay asks for listed names itself: the network's own resolver, from the
// relay's user. Nothing else of that user's goes out directly.
struct DirectLookups
{
    uid_t relayUser = 0;
    std::optional<Address> resolver; // none: listed names are asked through the tunnel too
};

// The sets the look-up relay fills from answers for listed names, in both tables.
inline constexpr const char *kListedName4 = "listed_name4";
inline constexpr const char *kListedName6 = "listed_name6";
// Most addresses those sets hold each; one more is not added (its connections go through the tunnel).
inline constexpr unsigned kMaxListedAddresses = 16384;

// How the relay fills them without any privilege: an empty datagram of its own user to the answered
// address, on the port of the timeout wanted, which the rules turn into a set update and drop (it
// never leaves the machine). The kernel does it inside the send, so the set holds the address
// before the asker hears the answer. Timeouts: the answer's TTL rounded down to one of these, at
// least the first (a TTL of 0 or a few seconds must still cover the connection the program opens
// next) and at most the last (a day, so an address a CDN gave up leaves the set).
inline constexpr unsigned kListedTimeouts[] = {60, 300, 900, 3600, 14400, 43200, 86400};
inline constexpr uint16_t kFillPortBase = 9000;
// The port whose rule gives an address this TTL's timeout.
[[nodiscard]] uint16_t fillPortFor(uint32_t ttl);

// Whether the user's core's own ports get traffic yet: only once the listeners on them are known to
// be the user's. Until then new IPv4 connections are refused, never sent directly.
enum class CorePorts { refused, served };

// One nft transaction that puts the interception in place, replacing an earlier one. user: the
// requesting user, the only one whose connections to the bypass endpoints go directly.
[[nodiscard]] std::string interceptionRules(const UpRequest &request, const Ports &ports, uid_t user, CorePorts core,
                                            const DirectLookups &lookups = {});
// The children's ports as the interception's rules in a listing of its table name them (for a
// clean-up after an earlier helper); zero for those not found.
[[nodiscard]] Ports portsInListing(const std::string &listing);
// One nft transaction that puts the block in place, replacing an earlier one.
// Beside the interception, what its lists send direct passes the block too; the block that stays
// once the tunnel is gone is written from the request without its lists, so nothing passes then.
[[nodiscard]] std::string blockRules(const UpRequest &request, uid_t user, const DirectLookups &lookups = {});
// One nft transaction that removes a table whether it exists or not.
[[nodiscard]] std::string deleteTableRules(const char *table);

} // namespace korvel::helper
