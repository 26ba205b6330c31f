#pragma once

// Answers UDP name look-ups by asking over TCP: the user's core takes TCP only. Runs in a child of
// its own without privileges.

#include "listed_names.h"
#include "request.h"

#include <cstdint>
#include <optional>

namespace korvel::helper {

struct RelaySockets
{
    int udp4 = -1; // bound to 127.0.0.1:port
    int udp6 = -1; // bound to [::1]:port, or -1 where IPv6 is off
};

// The lists, as far as look-ups go: the addresses answered for listed names go into the listed
// sets before the answer goes back to the asker. With direct and a resolver, listed names are
// asked there, outside the tunnel, so that they get the address a local network gives.
struct RelayLists
{
    ListedNames names;
    bool direct = false;
    std::optional<Address> resolver;
};

// Serves until the process is killed. Queries go to 127.0.0.1:tcpPort as DNS over TCP, pipelined on
// one connection that is kept open; each answer goes back to its asker from the socket it came to.
[[noreturn]] void runDnsRelay(RelaySockets sockets, uint16_t tcpPort, const RelayLists &lists = {});

} // namespace korvel::helper
