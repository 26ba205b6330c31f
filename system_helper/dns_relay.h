#pragma once

// Answers UDP name look-ups by asking over TCP: the user's core takes TCP only. Runs in a child of
// its own without privileges.

#include <cstdint>

namespace korvel::helper {

struct RelaySockets
{
    int udp4 = -1; // bound to 127.0.0.1:port
    int udp6 = -1; // bound to [::1]:port, or -1 where IPv6 is off
};

// Serves until the process is killed. Queries go to 127.0.0.1:tcpPort as DNS over TCP, pipelined on
// one connection that is kept open; each answer goes back to its asker from the socket it came to.
[[noreturn]] void runDnsRelay(RelaySockets sockets, uint16_t tcpPort);

} // namespace korvel::helper
