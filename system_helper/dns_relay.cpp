#include "dns_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace korvel::helper {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t kMaxPending = 256;
constexpr auto kQueryTimeout = std::chrono::seconds(5);
constexpr auto kWarmUpRetry = std::chrono::milliseconds(10);

struct Pending
{
    uint16_t askerId = 0;
    int udp = -1;
    sockaddr_storage asker{};
    socklen_t askerLength = 0;
    Bytes query; // as sent upstream (our id), for one resend after a lost connection
    bool resent = false;
    Clock::time_point deadline;
};

// One TCP connection into the tunnel, kept open and shared by every look-up: questions are
// pipelined with ids of our own, so a burst of look-ups costs no new tunnel connection each.
class Upstream
{
public:
    explicit Upstream(uint16_t port) : m_port(port) {}

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] short events() const
    {
        if (m_fd < 0)
            return 0;
        return short(POLLIN | (m_connecting || !m_out.empty() ? POLLOUT : 0));
    }

    void ensureConnected()
    {
        if (m_fd >= 0)
            return;
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0)
            return;
        // Questions and answers are small: none waits for an acknowledgement of the one before.
        const int noDelay = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(m_port);
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connecting = true;
        if (connect(m_fd, reinterpret_cast<sockaddr *>(&relay), sizeof relay) == 0)
            m_connecting = false;
        else if (errno != EINPROGRESS)
            drop();
    }

    void send(const Bytes &query)
    {
        m_out.push_back(static_cast<unsigned char>(query.size() >> 8));
        m_out.push_back(static_cast<unsigned char>(query.size() & 0xff));
        m_out.insert(m_out.end(), query.begin(), query.end());
        ensureConnected();
    }

    // Handles readiness; appends each complete answer to answers. False when the connection is gone.
    bool service(short revents, std::vector<Bytes> &answers)
    {
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (!(revents & POLLIN)) {
                drop();
                return false;
            }
        }
        if (m_connecting && (revents & POLLOUT)) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                drop();
                return false;
            }
            m_connecting = false;
        }
        if (!m_connecting && !m_out.empty() && (revents & POLLOUT)) {
            const ssize_t n = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
            if (n > 0)
                m_out.erase(m_out.begin(), m_out.begin() + n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                drop();
                return false;
            }
        }
        if (revents & POLLIN) {
            unsigned char chunk[4096];
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                drop();
                return false;
            }
            if (n > 0)
                m_in.insert(m_in.end(), chunk, chunk + n);
            while (m_in.size() >= 2) {
                const std::size_t length = std::size_t(m_in[0]) << 8 | m_in[1];
                if (m_in.size() < 2 + length)
                    break;
                answers.emplace_back(m_in.begin() + 2, m_in.begin() + 2 + std::ptrdiff_t(length));
                m_in.erase(m_in.begin(), m_in.begin() + 2 + std::ptrdiff_t(length));
            }
        }
        return true;
    }

    void drop()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        m_connecting = false;
        m_in.clear();
        m_out.clear();
    }

private:
    uint16_t m_port;
    int m_fd = -1;
    bool m_connecting = false;
    Bytes m_in;
    Bytes m_out;
};

uint16_t idOf(const Bytes &message)
{
    return uint16_t(message[0] << 8 | message[1]);
}

void setId(Bytes &message, uint16_t id)
{
    message[0] = static_cast<unsigned char>(id >> 8);
    message[1] = static_cast<unsigned char>(id & 0xff);
}

// A question for the root's name servers: answered by any resolver, it opens the connection
// through the tunnel before the first program asks.
Bytes warmUpQuestion()
{
    return {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
}

} // namespace

void runDnsRelay(RelaySockets sockets, uint16_t tcpPort)
{
    Upstream upstream(tcpPort);
    std::map<uint16_t, Pending> pending;
    uint16_t nextId = 1;
    Bytes buffer(65535);
    // Until the tunnel answers once (bounded): the user's core may still be starting, so the
    // warm-up is tried again soon after a refusal, and the connection is open (its first
    // handshake through the tunnel done) by the time the first program asks.
    const auto warmUntil = Clock::now() + std::chrono::seconds(15);
    bool warm = false;
    auto nextWarmUp = Clock::now();
    while (true) {
        if (!warm && upstream.fd() < 0 && pending.empty() && Clock::now() >= nextWarmUp) {
            if (Clock::now() >= warmUntil) {
                warm = true;
            } else {
                Pending entry;
                entry.query = warmUpQuestion();
                entry.resent = true;
                entry.deadline = Clock::now() + kQueryTimeout;
                while (pending.count(nextId))
                    ++nextId;
                setId(entry.query, nextId);
                upstream.send(entry.query);
                // Refused at once (the core is not listening yet): nothing to wait for.
                if (upstream.fd() >= 0)
                    pending.emplace(nextId++, std::move(entry));
                nextWarmUp = Clock::now() + kWarmUpRetry;
            }
        }
        std::vector<pollfd> fds;
        for (const int fd : {sockets.udp4, sockets.udp6}) {
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        }
        const std::size_t upstreamIndex = fds.size();
        if (upstream.fd() >= 0)
            fds.push_back({upstream.fd(), upstream.events(), 0});
        if (poll(fds.data(), fds.size(), warm ? 1000 : int(kWarmUpRetry.count())) < 0 && errno != EINTR)
            _exit(1);

        for (std::size_t i = 0; i < upstreamIndex; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            Pending entry;
            entry.udp = fds[i].fd;
            entry.askerLength = sizeof entry.asker;
            const ssize_t n = recvfrom(entry.udp, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr *>(&entry.asker), &entry.askerLength);
            // Too many at once: the asker retries, as it would on a lost datagram.
            if (n < 12 || pending.size() >= kMaxPending)
                continue;
            entry.query.assign(buffer.begin(), buffer.begin() + n);
            entry.askerId = idOf(entry.query);
            while (pending.count(nextId))
                ++nextId;
            setId(entry.query, nextId);
            entry.deadline = Clock::now() + kQueryTimeout;
            upstream.send(entry.query);
            pending.emplace(nextId++, std::move(entry));
        }

        if (upstreamIndex < fds.size() && fds[upstreamIndex].revents) {
            std::vector<Bytes> answers;
            const bool alive = upstream.service(fds[upstreamIndex].revents, answers);
            for (Bytes &answer : answers) {
                if (answer.size() < 12)
                    continue;
                const auto found = pending.find(idOf(answer));
                if (found == pending.end())
                    continue;
                if (found->second.udp < 0) { // the warm-up's answer
                    warm = true;
                    pending.erase(found);
                    continue;
                }
                setId(answer, found->second.askerId);
                sendto(found->second.udp, answer.data(), answer.size(), 0,
                       reinterpret_cast<sockaddr *>(&found->second.asker), found->second.askerLength);
                pending.erase(found);
            }
            // A lost connection (the resolver closed an idle one): what was unanswered is asked
            // once more on a new one.
            if (!alive) {
                for (auto it = pending.begin(); it != pending.end();)
                    it = it->second.udp < 0 ? pending.erase(it) : std::next(it); // warm-up: tried again later
                for (auto &[id, entry] : pending) {
                    if (!entry.resent) {
                        entry.resent = true;
                        upstream.send(entry.query);
                    }
                }
            }
        }

        const auto now = Clock::now();
        bool expired = false;
        for (auto it = pending.begin(); it != pending.end();) {
            expired = expired || it->second.deadline <= now;
            it = it->second.deadline <= now ? pending.erase(it) : std::next(it);
        }
        // A connection that leaves questions unanswered is given up; the next question opens another.
        if (expired && upstream.fd() >= 0) {
            upstream.drop();
            for (auto &[id, entry] : pending) {
                if (!entry.resent && entry.udp >= 0) {
                    entry.resent = true;
                    upstream.send(entry.query);
                }
            }
        }
    }
}

} // namespace korvel::helper
