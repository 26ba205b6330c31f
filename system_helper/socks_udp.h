#pragma once

// The SOCKS5 UDP request header (RFC 1928, section 7) the UDP relay and the user's core put before
// each datagram of an association.

#include "udp_flow_table.h"

#include <cstddef>
#include <vector>

namespace korvel::helper {

// The header naming destination: reserved, no fragment, its address and port.
[[nodiscard]] std::vector<unsigned char> socksUdpHeader(const UdpEndpoint &destination);
// Where the payload of a datagram from the core starts, or 0 when it is no whole, unfragmented
// one (the relay never reassembles fragments; the core sends none).
[[nodiscard]] std::size_t socksUdpPayloadAt(const unsigned char *data, std::size_t size);

} // namespace korvel::helper
