#include "ipv6_forwarder.h"

#include "forwarder_limits.h"
#include "socks_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

namespace korvel::helper {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPipeCapacity = 1024 * 1024;

void closeIfOpen(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// One direction of a connection: bytes go from one socket into a pipe and on into the other with
// splice, so they never pass through this process. An orderly end is passed on as one.
struct Flow
{
    int from = -1;
    int to = -1;
    int pipe[2] = {-1, -1};
    std::size_t capacity = 64 * 1024;
    std::size_t buffered = 0; // bytes in the pipe
    bool ended = false;       // the reading side sent its end
    bool passedOn = false;    // ... and it was passed on

    bool open()
    {
        if (pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        // A larger pipe moves a bulk transfer in fewer calls; the default where it is refused.
        const int granted = fcntl(pipe[1], F_SETPIPE_SZ, kPipeCapacity);
        if (granted > 0)
            capacity = std::size_t(granted);
        return true;
    }

    // Moves what can move now; false on an error of either socket.
    bool pump(bool &moved)
    {
        while (true) {
            bool progress = false;
            if (!ended && buffered < capacity) {
                const ssize_t in = splice(from, nullptr, pipe[1], nullptr, capacity - buffered,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (in > 0) {
                    buffered += std::size_t(in);
                    progress = true;
                } else if (in == 0) {
                    ended = true;
                } else if (errno != EAGAIN && errno != EINTR) {
                    return false;
                }
            }
            if (buffered > 0) {
                const ssize_t out = splice(pipe[0], nullptr, to, nullptr, buffered, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (out > 0) {
                    buffered -= std::size_t(out);
                    progress = true;
                } else if (out < 0 && errno != EAGAIN && errno != EINTR) {
                    return false;
                }
            }
            moved = moved || progress;
            if (!progress)
                break;
        }
        if (ended && buffered == 0 && !passedOn) {
            shutdown(to, SHUT_WR);
            passedOn = true;
        }
        return true;
    }

    void close()
    {
        closeIfOpen(pipe[0]);
        closeIfOpen(pipe[1]);
    }
};

// A redirected connection: first its way through the core's SOCKS port, then both directions.
struct Connection
{
    int client = -1;
    SocksConnect socks;
    Flow up;   // client to core
    Flow down; // core to client
    bool carrying = false;
    Clock::time_point lastActivity;

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection()
    {
        closeIfOpen(client);
        up.close();
        down.close();
    }
};

class Forwarder
{
public:
    Forwarder(int listener, uint16_t socksPort, Address dns, ForwarderLimits limits)
        : m_listener(listener)
        , m_socksPort(socksPort)
        , m_dns(std::move(dns))
        , m_limits(limits)
    {
    }

    [[noreturn]] void run()
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            _exit(1);
        // Shared with the helper's copy (one open socket), which only keeps it for the next forwarder.
        fcntl(m_listener, F_SETFL, fcntl(m_listener, F_GETFL) | O_NONBLOCK);
        watchListener(true);
        // Room for every connection the cap allows, made once: serving never grows the books.
        m_connections.reserve(std::size_t(m_limits.maxConnections));
        m_owners.reserve(std::size_t(m_limits.maxConnections) * 2);
        std::vector<epoll_event> events(256);
        auto nextSweep = Clock::now() + std::chrono::seconds(1);
        while (true) {
            const int ready = epoll_wait(m_epoll, events.data(), int(events.size()), 1000);
            if (ready < 0 && errno != EINTR)
                _exit(1);
            for (int i = 0; i < ready; ++i) {
                const int fd = events[std::size_t(i)].data.fd;
                if (fd == m_listener) {
                    acceptAll();
                    continue;
                }
                const auto owner = m_owners.find(fd);
                if (owner != m_owners.end())
                    serve(owner->second);
            }
            const auto now = Clock::now();
            if (now >= nextSweep) {
                sweep(now);
                nextSweep = now + std::chrono::seconds(1);
            }
        }
    }

private:
    void watchListener(bool on)
    {
        if (on == m_listening)
            return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_listener;
        epoll_ctl(m_epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, m_listener, &event);
        m_listening = on;
    }

    void acceptAll()
    {
        while (true) {
            const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                // Out of descriptors despite the cap (another limit of the machine): the listener
                // rests a moment while the open connections go on.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    watchListener(false);
                    m_listenerRestsUntil = Clock::now() + std::chrono::milliseconds(100);
                }
                return;
            }
            // At the cap a new connection is refused at once; the open ones are not touched.
            if (int(m_connections.size()) >= m_limits.maxConnections) {
                close(client);
                continue;
            }
            start(client);
        }
    }

    void start(int client)
    {
        std::unique_ptr<Connection> connection;
        Connection *raw = nullptr;
        try {
            connection = std::make_unique<Connection>();
            connection->client = client;
            raw = connection.get();
            sockaddr_in6 original{};
            socklen_t length = sizeof original;
            if (getsockopt(client, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &original, &length) != 0
                || original.sin6_family != AF_INET6)
                return;
            const uint16_t port = ntohs(original.sin6_port);
            // Look-ups over TCP go to the chosen resolver, whatever the program asked.
            const bool started = port == 53 ? raw->socks.start(m_socksPort, socksAddress(m_dns), 53)
                                            : raw->socks.start(m_socksPort, socksAddress(original.sin6_addr), port);
            if (!started)
                return;
            raw->lastActivity = Clock::now();
            m_connections.emplace(raw, std::move(connection));
            m_owners[client] = raw;
            m_owners[raw->socks.fd()] = raw;
        } catch (const std::exception &) {
            // No memory for it: this connection is refused (its descriptors close with it), the
            // others go on.
            if (!raw) {
                close(client);
            } else if (!connection) { // in the books already, partly
                m_owners.erase(client);
                m_owners.erase(raw->socks.fd());
                m_connections.erase(raw);
            }
            return;
        }
        for (const int fd : {client, raw->socks.fd()}) {
            // Edge-triggered, everything at once: each call moves what can move until it would
            // block, so no change of readiness is missed and a closed end is reported once.
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            event.data.fd = fd;
            if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                finish(raw);
                return;
            }
        }
    }

    void serve(Connection *connection)
    {
        if (!connection->carrying) {
            const SocksConnect::Step step = connection->socks.advance();
            if (step == SocksConnect::Step::failed) {
                finish(connection);
                return;
            }
            if (step == SocksConnect::Step::waiting)
                return;
            if (!beginCarrying(connection)) {
                finish(connection);
                return;
            }
        }
        bool moved = false;
        if (!connection->up.pump(moved) || !connection->down.pump(moved)) {
            finish(connection);
            return;
        }
        if (moved)
            connection->lastActivity = Clock::now();
        if (connection->up.passedOn && connection->down.passedOn)
            finish(connection);
    }

    bool beginCarrying(Connection *connection)
    {
        connection->carrying = true;
        connection->up.from = connection->client;
        connection->up.to = connection->socks.fd();
        connection->down.from = connection->socks.fd();
        connection->down.to = connection->client;
        return connection->up.open() && connection->down.open();
    }

    void finish(Connection *connection)
    {
        for (const int fd : {connection->client, connection->socks.fd()}) {
            if (fd < 0)
                continue;
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
            m_owners.erase(fd);
        }
        m_connections.erase(connection); // its descriptors close with it
    }

    // Ends what has waited too long: a way through the core that does not open, a connection idle in
    // both directions. Lets the listener take connections again after a rest.
    void sweep(Clock::time_point now)
    {
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            Connection *connection = (it++)->first;
            const auto bound = connection->carrying ? m_limits.idle : m_limits.opening;
            if (now - connection->lastActivity >= bound)
                finish(connection);
        }
        if (!m_listening && now >= m_listenerRestsUntil)
            watchListener(true);
    }

    int m_listener;
    uint16_t m_socksPort;
    Address m_dns;
    ForwarderLimits m_limits;
    int m_epoll = -1;
    bool m_listening = false;
    Clock::time_point m_listenerRestsUntil;
    std::unordered_map<Connection *, std::unique_ptr<Connection>> m_connections;
    std::unordered_map<int, Connection *> m_owners; // both sockets of each connection
};

} // namespace

void runIpv6Forwarder(int listener, uint16_t socksPort, Address dns)
{
    const ForwarderLimits limits = applyDescriptorLimit();
    Forwarder(listener, socksPort, std::move(dns), limits).run();
}

} // namespace korvel::helper
