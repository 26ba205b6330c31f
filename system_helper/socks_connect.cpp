/*
 * Opens one SOCKS5 exchange over loopback without blocking. start() builds every outgoing byte and
 * begins the connection; advance() is then called again on each socket event until it returns
 * ready or failed. Between calls m_sent and m_have hold the progress, so a short send or read
 * resumes where it stopped, and needed() tells from the bytes already read how far to read.
 */
#include "socks_connect.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::helper {

std::vector<unsigned char> socksAddress(const in6_addr &address)
{
    std::vector<unsigned char> field{4};
    field.insert(field.end(), address.s6_addr, address.s6_addr + 16);
    return field;
}

std::vector<unsigned char> socksAddress(const Address &address)
{
    if (address.v6) {
        in6_addr v6{};
        inet_pton(AF_INET6, address.text.c_str(), &v6);
        return socksAddress(v6);
    }
    in_addr v4{};
    inet_pton(AF_INET, address.text.c_str(), &v4);
    // s_addr is already in network order, so its bytes go out as they lie in memory, without
    // htonl.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&v4.s_addr);
    std::vector<unsigned char> field{1};
    field.insert(field.end(), bytes, bytes + 4);
    return field;
}

bool SocksConnect::start(uint16_t socksPort, const std::vector<unsigned char> &address, uint16_t port, Command command)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return false;
    // The greeting (no authentication) and the request go together; the core answers both in turn.
    m_request = {5, 1, 0, 5, static_cast<unsigned char>(command), 0};
    m_request.insert(m_request.end(), address.begin(), address.end());
    // High byte first, as SOCKS5 wants: port 443 goes out as 1, 187.
    m_request.push_back(static_cast<unsigned char>(port >> 8));
    m_request.push_back(static_cast<unsigned char>(port & 0xff));
    sockaddr_in core{};
    core.sin_family = AF_INET;
    core.sin_port = htons(socksPort);
    core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr *>(&core), sizeof core) == 0)
        m_connected = true;
    else if (errno != EINPROGRESS) {
        close();
        return false;
    }
    return true;
}

// The total grows as bytes arrive: 6 at first, then 12 for an IPv4 answer. A name needs its length
// byte first, so 7, then 7 + length + 2, at most 264, which is the size of m_reply.
std::size_t SocksConnect::needed() const
{
    if (m_have < 6)
        return 6;
    switch (m_reply[5]) {
    case 1:
        return 6 + 4 + 2;
    case 4:
        return 6 + 16 + 2;
    case 3:
        return m_have < 7 ? 7 : 7 + std::size_t(m_reply[6]) + 2;
    default:
        return 0; // no such address type: refused
    }
}

SocksConnect::Step SocksConnect::advance()
{
    if (m_fd < 0)
        return Step::failed;
    if (!m_connected) {
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR is also 0 while the handshake still runs, so the send below treats EAGAIN and
        // ENOTCONN as waiting.
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == EINPROGRESS)
            return Step::waiting;
        if (error != 0)
            return Step::failed;
        m_connected = true;
    }
    while (m_sent < m_request.size()) {
        const ssize_t n = send(m_fd, m_request.data() + m_sent, m_request.size() - m_sent, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR || errno == ENOTCONN ? Step::waiting : Step::failed;
        m_sent += std::size_t(n);
    }
    while (true) {
        const std::size_t want = needed();
        if (want == 0)
            return Step::failed;
        if ((m_have >= 2 && (m_reply[0] != 5 || m_reply[1] != 0)) || (m_have >= 4 && (m_reply[2] != 5 || m_reply[3] != 0)))
            return Step::failed;
        if (m_have == want)
            return Step::ready;
        // Asking for no more than want leaves whatever follows the answer in the socket for the
        // caller.
        const ssize_t n = recv(m_fd, m_reply + m_have, want - m_have, 0);
        if (n == 0)
            return Step::failed;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? Step::waiting : Step::failed;
        m_have += std::size_t(n);
    }
}

uint16_t SocksConnect::boundPort() const
{
    const std::size_t want = needed();
    if (want < 2 || m_have != want)
        return 0;
    // The port is the answer's last two bytes whatever the address type: 4, 56 gives 1080.
    return uint16_t(m_reply[want - 2] << 8 | m_reply[want - 1]);
}

void SocksConnect::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace korvel::helper
