#pragma once

// The kernel's connection tracking: flows mapped to the helper's children's ports are forgotten, so
// a long-lived socket's next packet is mapped afresh by the rules in place (or by none after down).

#include <cstdint>
#include <initializer_list>

namespace korvel::helper {

struct MappedPort
{
    int protocol = 0; // IPPROTO_UDP or IPPROTO_TCP
    uint16_t port = 0; // on loopback; 0 is skipped
};

// Removes every tracked flow whose answers come from loopback on one of ports (the ones our rules
// redirected there); false when the kernel could not be asked.
bool forgetMappedFlows(std::initializer_list<MappedPort> ports);

} // namespace korvel::helper
