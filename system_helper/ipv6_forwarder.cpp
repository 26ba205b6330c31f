#include "ipv6_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel::helper {

namespace {

// More open connections than a desktop makes; beyond it new ones are closed at once.
constexpr int kMaxConnections = 1024;
constexpr int kPipeCapacity = 1024 * 1024;
std::atomic<int> g_open{0};

// Moves exactly size bytes with a blocking call (send or recv); false on an error or an early end.
template<typename Call>
bool transferAll(Call call, unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = call(data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool sendAll(int fd, const unsigned char *data, std::size_t size)
{
    return transferAll([fd](unsigned char *at, std::size_t left) { return send(fd, at, left, MSG_NOSIGNAL); },
                       const_cast<unsigned char *>(data), size);
}

bool receiveAll(int fd, unsigned char *data, std::size_t size)
{
    return transferAll([fd](unsigned char *at, std::size_t left) { return recv(fd, at, left, 0); }, data, size);
}

void setTimeouts(int fd, std::chrono::seconds bound)
{
    timeval value{};
    value.tv_sec = bound.count();
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// A SOCKS5 address field: type and address bytes.
std::vector<unsigned char> addressField(const in6_addr &address)
{
    std::vector<unsigned char> field{4};
    field.insert(field.end(), address.s6_addr, address.s6_addr + 16);
    return field;
}

std::vector<unsigned char> addressField(const Address &address)
{
    if (address.v6) {
        in6_addr v6{};
        inet_pton(AF_INET6, address.text.c_str(), &v6);
        return addressField(v6);
    }
    in_addr v4{};
    inet_pton(AF_INET, address.text.c_str(), &v4);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&v4.s_addr);
    std::vector<unsigned char> field{1};
    field.insert(field.end(), bytes, bytes + 4);
    return field;
}

// A connection to the user's core's SOCKS port that leads to address:port, or -1. Bounded: a core
// that does not answer costs the connection, never the forwarder.
int openThroughCore(uint16_t socksPort, const std::vector<unsigned char> &address, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    setTimeouts(fd, std::chrono::seconds(10));
    sockaddr_in core{};
    core.sin_family = AF_INET;
    core.sin_port = htons(socksPort);
    core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<unsigned char> request{5, 1, 0, 5, 1, 0};
    request.insert(request.end(), address.begin(), address.end());
    request.push_back(static_cast<unsigned char>(port >> 8));
    request.push_back(static_cast<unsigned char>(port & 0xff));

    // The greeting (no authentication) and the request go together; the core answers both in turn.
    unsigned char greeting[2] = {};
    unsigned char head[4] = {};
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&core), sizeof core) == 0
              && sendAll(fd, request.data(), request.size()) && receiveAll(fd, greeting, sizeof greeting)
              && greeting[0] == 5 && greeting[1] == 0 && receiveAll(fd, head, sizeof head) && head[0] == 5
              && head[1] == 0;
    if (ok) {
        // The bound address the core reports is of no use here; it is read past.
        std::size_t rest = 2;
        if (head[3] == 1) {
            rest += 4;
        } else if (head[3] == 4) {
            rest += 16;
        } else if (head[3] == 3) {
            unsigned char length = 0;
            ok = receiveAll(fd, &length, 1);
            rest += length;
        } else {
            ok = false;
        }
        unsigned char skipped[255 + 2];
        ok = ok && receiveAll(fd, skipped, rest);
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    setTimeouts(fd, std::chrono::seconds(0));
    return fd;
}

// Ends both directions of a connection, so neither copier waits for ever.
void breakOff(int from, int to)
{
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
}

// Copies one direction until its end: through a pipe with splice, so the bytes never pass through
// this process; an orderly end is passed on as one.
void copyOneWay(int from, int to)
{
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) {
        breakOff(from, to);
        return;
    }
    // A larger pipe moves a bulk transfer in fewer calls; the default 64 KiB where it is refused.
    const int capacity = std::max(fcntl(pipe[1], F_SETPIPE_SZ, kPipeCapacity), 64 * 1024);
    while (true) {
        ssize_t in = splice(from, nullptr, pipe[1], nullptr, std::size_t(capacity), SPLICE_F_MOVE);
        if (in < 0 && errno == EINTR)
            continue;
        if (in == 0) {
            shutdown(to, SHUT_WR);
            break;
        }
        bool failed = in < 0;
        while (!failed && in > 0) {
            const ssize_t out = splice(pipe[0], nullptr, to, nullptr, std::size_t(in), SPLICE_F_MOVE);
            if (out < 0 && errno == EINTR)
                continue;
            failed = out <= 0;
            in -= out;
        }
        if (failed) {
            breakOff(from, to);
            break;
        }
    }
    close(pipe[0]);
    close(pipe[1]);
}

void carry(int client, uint16_t socksPort, const Address &dns)
{
    sockaddr_in6 original{};
    socklen_t length = sizeof original;
    if (getsockopt(client, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &original, &length) == 0 && original.sin6_family == AF_INET6) {
        const uint16_t port = ntohs(original.sin6_port);
        const int core = port == 53 ? openThroughCore(socksPort, addressField(dns), 53)
                                    : openThroughCore(socksPort, addressField(original.sin6_addr), port);
        if (core >= 0) {
            std::thread back(copyOneWay, core, client);
            copyOneWay(client, core);
            back.join();
            close(core);
        }
    }
    close(client);
}

} // namespace

void runIpv6Forwarder(int listener, uint16_t socksPort, Address dns)
{
    while (true) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors: give the open connections a moment to end.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (g_open.load() >= kMaxConnections) {
            close(client);
            continue;
        }
        ++g_open;
        try {
            std::thread([client, socksPort, dns] {
                carry(client, socksPort, dns);
                --g_open;
            }).detach();
        } catch (const std::system_error &) {
            --g_open;
            close(client);
        }
    }
}

} // namespace korvel::helper
