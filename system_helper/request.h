#pragma once

// What the client may ask of the helper, one line each, and how a line is read. Everything that
// does not fit exactly is refused before anything is touched.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::helper {

// An address as inet_pton read it, kept in its canonical text form.
struct Address
{
    bool v6 = false;
    std::string text;
    friend bool operator==(const Address &, const Address &) = default;
};

// A way around the interception: the requesting user's TCP connections to one address and port
// (the core's to the VPN server, the client's to the service). Nothing else goes there directly.
struct Endpoint
{
    Address address;
    uint16_t port = 0;
    friend bool operator==(const Endpoint &, const Endpoint &) = default;
};

// A range of addresses as inet_pton read it: canonical text, no bits set past the prefix.
struct Network
{
    Address address;
    unsigned prefix = 0;
    friend bool operator==(const Network &, const Network &) = default;
};

// What goes past the tunnel: names (each matching itself and every name below it) and networks.
// split says which side the listed ones take: direct (the rest through the tunnel) or the tunnel
// (the rest direct). Empty lists: every connection goes through the tunnel.
struct SplitLists
{
    enum class Split { direct, tunnel };
    Split split = Split::direct;
    std::vector<std::string> domains; // lower-case LDH labels (an IDN in its "xn--" form)
    std::vector<Network> networks;
    [[nodiscard]] bool empty() const { return domains.empty() && networks.empty(); }
    friend bool operator==(const SplitLists &, const SplitLists &) = default;
};

struct UpRequest
{
    uint16_t socksPort = 0;    // the user's core: SOCKS, also its sign of life
    uint16_t redirectPort = 0; // the user's core: redirected IPv4 TCP, original destination kept
    uint16_t lookupPort = 0;   // the user's core: DNS over TCP, sent on to dns
    Address dns;
    std::vector<Endpoint> bypass;
    bool killSwitch = false;
    // From the "direct-domains" and "direct-nets" lines since the last up, down or release; split
    // from the up line itself.
    SplitLists lists;
    friend bool operator==(const UpRequest &, const UpRequest &) = default;
};

struct DownRequest
{
};

// The interception down, the kill switch's block kept: the client's tunnel ended without the user
// asking, and the helper waits for the next request.
struct ReleaseRequest
{
};

// Part of the next up's lists, sent ahead of it: a request line is bounded, the user's list is not
// that small.
struct DirectDomains
{
    std::vector<std::string> names;
};

struct DirectNets
{
    std::vector<Network> networks;
};

// A refused line: the reason, short plain English for the "error" answer.
struct Refusal
{
    std::string reason;
};

using Request = std::variant<UpRequest, DownRequest, ReleaseRequest, DirectDomains, DirectNets, Refusal>;

// Longest line read; anything longer is refused whole.
inline constexpr std::size_t kMaxLineLength = 2048;
// Most bypass endpoints one request may carry.
inline constexpr std::size_t kMaxBypass = 64;
// Most names and networks the lines before one up may carry in all: the user's own list (at most
// 1,000 entries) and the Russian sites' preset with room to spare.
inline constexpr std::size_t kMaxDirectDomains = 1280;
inline constexpr std::size_t kMaxDirectNets = 1024;
// Longest name taken (as DNS counts it without the root's dot), and its labels.
inline constexpr std::size_t kMaxDomainLength = 253;
inline constexpr std::size_t kMaxLabelLength = 63;

[[nodiscard]] Request parseRequest(std::string_view line);

// A unicast address the network can carry (not unspecified, loopback, multicast or v4-mapped), in
// canonical form; nullopt for anything else.
[[nodiscard]] std::optional<Address> usableAddress(std::string_view text);

// The lists the direct lines before one up gather, bounded in all.
class PendingLists
{
public:
    // Adds a line's entries; a refusal (the totals passed) when they do not fit, and then the next
    // up is refused too, so an up never runs with half a list.
    std::optional<Refusal> add(const DirectDomains &line);
    std::optional<Refusal> add(const DirectNets &line);
    // The gathered lists go into the up (split as the up line said); nullopt when a line before it
    // was refused. Empties either way.
    [[nodiscard]] std::optional<SplitLists> takeInto(SplitLists::Split split);
    void clear();
    // A direct line was refused: the next up is refused as well.
    void refuse();

private:
    SplitLists m_lists;
    bool m_refused = false;
};

// The user the helper acts for: pkexec's PKEXEC_UID (decimal digits only), or the real user who ran
// it when that is not set; nullopt when PKEXEC_UID is set but is not a user id.
[[nodiscard]] std::optional<uid_t> requestingUser(const char *pkexecUid, uid_t realUser);

} // namespace korvel::helper
