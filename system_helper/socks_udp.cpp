/*
 * Writes and measures the header in front of each relayed datagram. Both functions count the same
 * layout: four fixed bytes, the address, then a two-byte port, so an IPv4 header takes 10 bytes
 * and an IPv6 one 22.
 */
#include "socks_udp.h"

#include <algorithm>

namespace korvel::helper {

std::vector<unsigned char> socksUdpHeader(const UdpEndpoint &destination)
{
    const std::size_t addressSize = destination.v6 ? 16 : 4;
    // Reserved (two bytes), no fragment, the address type.
    std::vector<unsigned char> header(4 + addressSize + 2, 0);
    header[3] = destination.v6 ? 4 : 1;
    std::copy_n(destination.address.begin(), addressSize, header.begin() + 4);
    header[4 + addressSize] = static_cast<unsigned char>(destination.port >> 8);
    header[5 + addressSize] = static_cast<unsigned char>(destination.port & 0xff);
    return header;
}

std::size_t socksUdpPayloadAt(const unsigned char *data, std::size_t size)
{
    if (size < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0)
        return 0;
    std::size_t at = 0;
    switch (data[3]) {
    case 1:
        at = 4 + 4 + 2;
        break;
    case 4:
        at = 4 + 16 + 2;
        break;
    case 3:
        // The name's length byte is read only when the datagram reaches it.
        at = size > 4 ? 4 + 1 + std::size_t(data[4]) + 2 : 0;
        break;
    default:
        return 0;
    }
    // An empty payload is valid: a 10-byte IPv4 datagram gives 10.
    return at && at <= size ? at : 0;
}

} // namespace korvel::helper
