#pragma once

// Carries the UDP of every program into the user's core. The rules hand each datagram to the
// relay's socket with its original destination kept (TPROXY); the relay gives each flow (the
// program's socket and that destination) a UDP association of its own on the core's SOCKS port and
// sends the answers back to the program from the address it sent to. Runs in a child of its own
// that keeps one capability, CAP_NET_RAW, for the transparent sockets it answers from.

#include <cstdint>

namespace korvel::helper {

// Serves until the process is killed; intake4 and intake6 (-1 where IPv6 is off) are transparent
// UDP sockets on 127.0.0.1 and [::1] that receive the original destination of each datagram.
[[noreturn]] void runUdpRelay(int intake4, int intake6, uint16_t socksPort);

} // namespace korvel::helper
