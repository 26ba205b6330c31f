#include "dns_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace korvel::helper {

namespace {

constexpr int kMaxInFlight = 64;
constexpr int kQueryTimeoutSeconds = 5;
std::atomic<int> g_inFlight{0};

bool sendAll(int fd, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool receiveAll(int fd, unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

void answer(int udp, std::vector<unsigned char> query, sockaddr_storage asker, socklen_t askerLength, uint16_t tcpPort)
{
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp >= 0) {
        timeval timeout{kQueryTimeoutSeconds, 0};
        setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(tcp, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(tcpPort);
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const unsigned char length[2] = {static_cast<unsigned char>(query.size() >> 8),
                                         static_cast<unsigned char>(query.size() & 0xff)};
        unsigned char replyLength[2];
        if (connect(tcp, reinterpret_cast<sockaddr *>(&relay), sizeof relay) == 0 && sendAll(tcp, length, 2)
            && sendAll(tcp, query.data(), query.size()) && receiveAll(tcp, replyLength, 2)) {
            std::vector<unsigned char> reply(std::size_t(replyLength[0]) << 8 | replyLength[1]);
            if (!reply.empty() && receiveAll(tcp, reply.data(), reply.size()))
                sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&asker), askerLength);
        }
        close(tcp);
    }
    --g_inFlight;
}

} // namespace

void runDnsRelay(RelaySockets sockets, uint16_t tcpPort)
{
    std::vector<pollfd> fds;
    for (const int fd : {sockets.udp4, sockets.udp6}) {
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
    }
    std::vector<unsigned char> buffer(65535);
    while (true) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        for (pollfd &entry : fds) {
            if (!(entry.revents & POLLIN))
                continue;
            sockaddr_storage asker{};
            socklen_t askerLength = sizeof asker;
            const ssize_t n = recvfrom(entry.fd, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr *>(&asker), &askerLength);
            // Too many at once: the asker retries, as it would on a lost datagram.
            if (n < 12 || g_inFlight.load() >= kMaxInFlight)
                continue;
            ++g_inFlight;
            std::thread(answer, entry.fd, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n), asker,
                        askerLength, tcpPort)
                .detach();
        }
    }
}

} // namespace korvel::helper
