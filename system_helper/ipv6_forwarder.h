#pragma once

// Carries redirected IPv6 TCP into the user's core. The core reads the original destination of
// redirected IPv4 connections itself, but not of IPv6 ones: each of those is handed to its SOCKS
// port with the destination it was meant for (look-ups on port 53 go to the chosen resolver
// instead). Runs in a child of its own without privileges.

#include "request.h"

#include <cstdint>

namespace korvel::helper {

// Serves until the process is killed; listener is a listening TCP socket on [::1].
[[noreturn]] void runIpv6Forwarder(int listener, uint16_t socksPort, Address dns);

} // namespace korvel::helper
