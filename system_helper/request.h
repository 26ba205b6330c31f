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

struct UpRequest
{
    uint16_t socksPort = 0;    // the user's core: SOCKS, also its sign of life
    uint16_t redirectPort = 0; // the user's core: redirected IPv4 TCP, original destination kept
    uint16_t lookupPort = 0;   // the user's core: DNS over TCP, sent on to dns
    Address dns;
    std::vector<Endpoint> bypass;
    bool killSwitch = false;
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

// A refused line: the reason, short plain English for the "error" answer.
struct Refusal
{
    std::string reason;
};

using Request = std::variant<UpRequest, DownRequest, ReleaseRequest, Refusal>;

// Longest line read; anything longer is refused whole.
inline constexpr std::size_t kMaxLineLength = 2048;
// Most bypass endpoints one request may carry.
inline constexpr std::size_t kMaxBypass = 64;

[[nodiscard]] Request parseRequest(std::string_view line);

// The user the helper acts for: pkexec's PKEXEC_UID (decimal digits only), or the real user who ran
// it when that is not set; nullopt when PKEXEC_UID is set but is not a user id.
[[nodiscard]] std::optional<uid_t> requestingUser(const char *pkexecUid, uid_t realUser);

} // namespace korvel::helper
