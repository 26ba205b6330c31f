#pragma once

// A connection to the user's core's SOCKS port that leads to one destination (CONNECT) or holds one
// UDP association (UDP ASSOCIATE), opened without blocking: one event loop drives many at once.

#include "request.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::helper {

// A SOCKS5 address field: its type and the address bytes.
[[nodiscard]] std::vector<unsigned char> socksAddress(const in6_addr &address);
[[nodiscard]] std::vector<unsigned char> socksAddress(const Address &address);

class SocksConnect
{
public:
    enum class Step { waiting, ready, failed };
    enum class Command : unsigned char { connect = 1, associate = 3 };

    SocksConnect() = default;
    SocksConnect(const SocksConnect &) = delete;
    SocksConnect &operator=(const SocksConnect &) = delete;
    ~SocksConnect() { close(); }

    // Starts connecting to 127.0.0.1:socksPort; false when no socket could be made.
    bool start(uint16_t socksPort, const std::vector<unsigned char> &address, uint16_t port,
               Command command = Command::connect);
    // Goes as far as it can now: sends the greeting and the request together, reads the answers
    // exactly (never a byte of the destination's own). ready once the core has connected.
    Step advance();
    [[nodiscard]] int fd() const { return m_fd; }
    // Once ready: the port of the core's answer (for UDP ASSOCIATE, where its datagrams go).
    [[nodiscard]] uint16_t boundPort() const;
    void close();

private:
    // Bytes of the core's answers needed so far: the greeting's, the request's head, its address.
    [[nodiscard]] std::size_t needed() const;

    int m_fd = -1;
    bool m_connected = false;
    std::vector<unsigned char> m_request;
    std::size_t m_sent = 0;
    unsigned char m_reply[2 + 4 + 1 + 255 + 2] = {};
    std::size_t m_have = 0;
};

} // namespace korvel::helper
