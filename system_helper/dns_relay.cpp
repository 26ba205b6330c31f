#include "dns_relay.h"

#include "dns_answer.h"
#include "dns_message.h"
#include "dns_pending.h"
#include "netconfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace korvel::helper {

namespace {

// Unanswered questions: each asker's socket may have this many waiting, all of them together more.
constexpr std::size_t kQuotaPerSource = 64;
constexpr std::size_t kMaxPending = 4096;
// Connections through the tunnel the questions are spread over: one slow resolver connection or
// one given up costs only its share.
constexpr std::size_t kUpstreams = 4;
// Questions waiting on a connection before the next one is opened.
constexpr std::size_t kBusy = 8;
constexpr auto kQueryTimeout = std::chrono::seconds(5);
// A connection with questions waiting that has heard nothing at all for this long is given up.
constexpr auto kSilence = std::chrono::seconds(4);
constexpr auto kWarmUpRetry = std::chrono::milliseconds(10);

// One TCP connection into the tunnel, kept open and shared by many look-ups: questions are
// pipelined with ids of our own, so a burst of look-ups costs no new tunnel connection each.
class Upstream
{
public:
    explicit Upstream(uint16_t port) : m_port(port) {}

    // When bytes last came back (or the connection was opened).
    [[nodiscard]] Clock::time_point lastHeard() const { return m_lastHeard; }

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
        m_lastHeard = Clock::now();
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
            if (n > 0) {
                m_in.insert(m_in.end(), chunk, chunk + n);
                m_lastHeard = Clock::now();
            }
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
    Clock::time_point m_lastHeard;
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

std::string sourceOf(int udp, const sockaddr_storage &asker, socklen_t length)
{
    std::string key(reinterpret_cast<const char *>(&udp), sizeof udp);
    key.append(reinterpret_cast<const char *>(&asker), std::min<std::size_t>(length, sizeof asker));
    return key;
}

class Relay
{
public:
    Relay(RelaySockets sockets, uint16_t tcpPort, const RelayLists &lists)
        : m_sockets(sockets)
        , m_lists(lists)
        , m_upstreams{Upstream(tcpPort), Upstream(tcpPort), Upstream(tcpPort), Upstream(tcpPort)}
        , m_pending(kQuotaPerSource, kMaxPending)
        , m_warmUntil(Clock::now() + std::chrono::seconds(15))
    {
    }

    [[noreturn]] void run()
    {
        Bytes buffer(65535);
        while (true) {
            warmUp();
            std::vector<pollfd> fds;
            for (const int fd : {m_sockets.udp4, m_sockets.udp6}) {
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
            }
            const std::size_t firstUpstream = fds.size();
            const int direct = m_direct >= 0 ? int(fds.size()) : -1;
            if (direct >= 0)
                fds.push_back({m_direct, POLLIN, 0});
            std::array<int, kUpstreams> slot{};
            for (std::size_t i = 0; i < kUpstreams; ++i) {
                slot[i] = m_upstreams[i].fd() >= 0 ? int(fds.size()) : -1;
                if (slot[i] >= 0)
                    fds.push_back({m_upstreams[i].fd(), m_upstreams[i].events(), 0});
            }
            if (poll(fds.data(), fds.size(), m_warm ? 500 : int(kWarmUpRetry.count())) < 0 && errno != EINTR)
                _exit(1);
            for (std::size_t i = 0; i < firstUpstream; ++i) {
                if (fds[i].revents & POLLIN)
                    receiveQuestion(fds[i].fd, buffer);
            }
            if (direct >= 0 && (fds[std::size_t(direct)].revents & POLLIN))
                receiveDirectAnswers(buffer);
            for (std::size_t i = 0; i < kUpstreams; ++i) {
                if (slot[i] >= 0 && fds[std::size_t(slot[i])].revents)
                    serviceUpstream(i, fds[std::size_t(slot[i])].revents);
            }
            const auto now = Clock::now();
            giveUpSilent(now);
            m_pending.expire(now);
        }
    }

private:
    // Until the tunnel answers once (bounded): the user's core may still be starting, so the
    // warm-up is tried again soon after a refusal, and the first connection is open (its first
    // handshake through the tunnel done) by the time the first program asks.
    void warmUp()
    {
        if (m_warm || m_upstreams[0].fd() >= 0 || m_pending.size() > 0 || Clock::now() < m_nextWarmUp)
            return;
        if (Clock::now() >= m_warmUntil) {
            m_warm = true;
            return;
        }
        Question question;
        question.source = "warm-up";
        question.query = warmUpQuestion();
        question.resent = true;
        question.upstream = 0;
        question.sentAt = Clock::now();
        question.deadline = Clock::now() + kQueryTimeout;
        const uint16_t id = m_pending.add(std::move(question));
        m_upstreams[0].send(m_pending.find(id)->query);
        // Refused at once (the core is not listening yet): nothing to wait for.
        if (m_upstreams[0].fd() < 0)
            (void)m_pending.take(id);
        m_nextWarmUp = Clock::now() + kWarmUpRetry;
    }

    void receiveQuestion(int udp, Bytes &buffer)
    {
        Question question;
        question.udp = udp;
        question.askerLength = sizeof question.asker;
        const ssize_t n = recvfrom(udp, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr *>(&question.asker), &question.askerLength);
        if (n <= 0)
            return;
        // Anything but one plain question is dropped unanswered.
        const std::optional<Query> checked = checkQuery(buffer.data(), std::size_t(n));
        if (!checked)
            return;
        question.checked = *checked;
        question.query.assign(buffer.begin(), buffer.begin() + n);
        question.askerId = idOf(question.query);
        question.source = sourceOf(udp, question.asker, question.askerLength);
        question.deadline = Clock::now() + kQueryTimeout;
        question.listed = !m_lists.names.empty() && m_lists.names.matches(questionName(question.query));
        if (question.listed && m_lists.direct && m_lists.resolver)
            sendDirectly(std::move(question));
        else
            sendUpstream(std::move(question));
    }

    // A listed name that goes direct is asked of the network's resolver, outside the tunnel, from a
    // socket of the relay's own (the rules let only that user's look-ups to that address out).
    void sendDirectly(Question question)
    {
        if (m_direct < 0 && !openDirect())
            return;
        question.upstream = kAskedDirectly;
        question.sentAt = Clock::now();
        const uint16_t id = m_pending.add(std::move(question));
        const Bytes &query = m_pending.find(id)->query;
        send(m_direct, query.data(), query.size(), MSG_NOSIGNAL);
    }

    bool openDirect()
    {
        const Address &resolver = *m_lists.resolver;
        sockaddr_storage address{};
        socklen_t length = 0;
        if (resolver.v6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(53);
            inet_pton(AF_INET6, resolver.text.c_str(), &in6->sin6_addr);
            length = sizeof *in6;
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&address);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(53);
            inet_pton(AF_INET, resolver.text.c_str(), &in4->sin_addr);
            length = sizeof *in4;
        }
        m_direct = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Connected: only the resolver's datagrams come back on it.
        if (m_direct >= 0 && connect(m_direct, reinterpret_cast<sockaddr *>(&address), length) != 0) {
            close(m_direct);
            m_direct = -1;
        }
        return m_direct >= 0;
    }

    // Every answer the network's resolver has sent so far: their addresses into the sets, then the
    // answers to their askers.
    void receiveDirectAnswers(Bytes &buffer)
    {
        std::vector<std::pair<Question, Bytes>> answered;
        std::vector<AnsweredAddress> addresses;
        while (true) {
            const ssize_t n = recv(m_direct, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;
            Bytes answer(buffer.begin(), buffer.begin() + n);
            const Question *asked = isAnswer(answer) ? m_pending.find(idOf(answer)) : nullptr;
            if (!asked || asked->upstream != kAskedDirectly)
                continue;
            const std::vector<AnsweredAddress> more = answeredAddresses(answer);
            addresses.insert(addresses.end(), more.begin(), more.end());
            answered.emplace_back(*m_pending.take(idOf(answer)), std::move(answer));
        }
        fillSets(addresses);
        for (auto &[question, answer] : answered)
            sendToAsker(question, answer);
    }

    // A listed name's addresses go into the listed sets before the asker hears them: one empty
    // datagram each, which the rules turn into a set update within the send and drop.
    void fillSets(const std::vector<AnsweredAddress> &addresses)
    {
        for (const AnsweredAddress &address : addresses) {
            int &fd = address.v6 ? m_fill6 : m_fill4;
            if (fd < 0)
                fd = socket(address.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                continue;
            sockaddr_storage to{};
            socklen_t length = 0;
            const uint16_t port = htons(fillPortFor(address.ttl));
            if (address.v6) {
                auto *in6 = reinterpret_cast<sockaddr_in6 *>(&to);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = port;
                std::memcpy(&in6->sin6_addr, address.bytes, 16);
                length = sizeof *in6;
            } else {
                auto *in4 = reinterpret_cast<sockaddr_in *>(&to);
                in4->sin_family = AF_INET;
                in4->sin_port = port;
                std::memcpy(&in4->sin_addr, address.bytes, 4);
                length = sizeof *in4;
            }
            // Refused (EPERM) by design: the rules drop it once the set holds the address.
            (void)sendto(fd, nullptr, 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), length);
        }
    }

    void answerAsker(const Question &question, Bytes &answer)
    {
        if (question.listed)
            fillSets(answeredAddresses(answer));
        sendToAsker(question, answer);
    }

    void sendToAsker(const Question &question, Bytes &answer)
    {
        setId(answer, question.askerId);
        const Bytes fitted = fitAnswer(answer, question.query, question.checked);
        sendto(question.udp, fitted.data(), fitted.size(), 0, reinterpret_cast<const sockaddr *>(&question.asker),
               question.askerLength);
    }

    void sendUpstream(Question question)
    {
        question.upstream = int(chooseUpstream());
        question.sentAt = Clock::now();
        Upstream &upstream = m_upstreams[std::size_t(question.upstream)];
        const uint16_t id = m_pending.add(std::move(question));
        upstream.send(m_pending.find(id)->query);
    }

    // The open connection with the fewest questions waiting; another one is opened only when every
    // open one is busy, so a quiet machine's look-ups keep to the warm connection (a new one costs
    // a handshake through the tunnel).
    std::size_t chooseUpstream()
    {
        std::array<std::size_t, kUpstreams> waiting{};
        m_pending.forEach([&waiting](uint16_t, const Question &question) {
            if (question.upstream >= 0)
                ++waiting[std::size_t(question.upstream)];
        });
        std::optional<std::size_t> open, closed;
        for (std::size_t i = 0; i < kUpstreams; ++i) {
            if (m_upstreams[i].fd() < 0) {
                closed = closed.value_or(i);
            } else if (!open || waiting[i] < waiting[*open]) {
                open = i;
            }
        }
        if (open && (waiting[*open] < kBusy || !closed))
            return *open;
        return closed.value_or(0);
    }

    void serviceUpstream(std::size_t index, short revents)
    {
        std::vector<Bytes> answers;
        const bool alive = m_upstreams[index].service(revents, answers);
        for (Bytes &answer : answers) {
            if (!isAnswer(answer))
                continue;
            const std::optional<Question> question = m_pending.take(idOf(answer));
            if (!question)
                continue;
            if (question->udp < 0) { // the warm-up's answer
                m_warm = true;
                continue;
            }
            answerAsker(*question, answer);
        }
        // A lost connection (the resolver closed an idle one): what was unanswered on it is asked
        // once more on another.
        if (!alive)
            resendFrom(index);
    }

    // Gives up a connection only when nothing at all came back on it since its oldest waiting
    // question was sent: slow questions on a connection that still answers others keep it.
    void giveUpSilent(Clock::time_point now)
    {
        if (now < m_nextSilenceCheck)
            return;
        m_nextSilenceCheck = now + std::chrono::milliseconds(250);
        std::array<Clock::time_point, kUpstreams> oldest;
        oldest.fill(Clock::time_point::max());
        m_pending.forEach([&oldest](uint16_t, const Question &question) {
            if (question.upstream >= 0)
                oldest[std::size_t(question.upstream)] = std::min(oldest[std::size_t(question.upstream)], question.sentAt);
        });
        for (std::size_t i = 0; i < kUpstreams; ++i) {
            if (m_upstreams[i].fd() >= 0 && oldest[i] != Clock::time_point::max() && now - oldest[i] >= kSilence
                && m_upstreams[i].lastHeard() < oldest[i]) {
                m_upstreams[i].drop();
                resendFrom(i);
            }
        }
    }

    void resendFrom(std::size_t lost)
    {
        std::vector<uint16_t> again;
        m_pending.forEach([&again, lost](uint16_t id, const Question &question) {
            if (question.upstream == int(lost))
                again.push_back(id);
        });
        for (const uint16_t id : again) {
            std::optional<Question> question = m_pending.take(id);
            // The warm-up is tried again later; a question already asked twice waits no more.
            if (question->udp < 0 || question->resent)
                continue;
            question->resent = true;
            sendUpstream(std::move(*question));
        }
    }

    RelaySockets m_sockets;
    RelayLists m_lists;
    int m_direct = -1; // to the network's resolver, opened at the first listed name
    int m_fill4 = -1;  // the listed sets' fill datagrams, opened at the first
    int m_fill6 = -1;
    std::array<Upstream, kUpstreams> m_upstreams;
    PendingQuestions m_pending;
    Clock::time_point m_warmUntil;
    Clock::time_point m_nextWarmUp;
    Clock::time_point m_nextSilenceCheck;
    bool m_warm = false;
};

} // namespace

void runDnsRelay(RelaySockets sockets, uint16_t tcpPort, const RelayLists &lists)
{
    Relay(sockets, tcpPort, lists).run();
}

} // namespace korvel::helper
