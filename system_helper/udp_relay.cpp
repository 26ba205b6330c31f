#include "udp_relay.h"

#include "forwarder_limits.h"
#include "socks_connect.h"
#include "socks_udp.h"
#include "udp_flow_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace korvel::helper {

namespace {

// A flow whose association the core has not opened within this is given up.
constexpr auto kOpening = std::chrono::seconds(5);
// What waits for an association that is opening: a call's first datagrams, not a flood's.
constexpr std::size_t kWaitingPerFlow = 8;
constexpr std::size_t kWaitingBytesPerFlow = 64 * 1024;
constexpr std::size_t kWaitingBytesInAll = 4 * 1024 * 1024;
// Datagrams taken from one socket before the others get a turn.
constexpr int kBurst = 64;
// Descriptors one flow holds: its association's TCP connection, its socket to the core and the
// transparent socket its answers leave from.
constexpr rlim_t kDescriptorsPerFlow = 3;

constexpr uint64_t kIntake = 0;
constexpr uint64_t kControl = 1;
constexpr uint64_t kToCore = 2;

void closeIfOpen(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

sockaddr_storage socketAddress(const UdpEndpoint &endpoint, socklen_t &length)
{
    sockaddr_storage storage{};
    if (endpoint.v6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(endpoint.port);
        std::memcpy(&address->sin6_addr, endpoint.address.data(), 16);
        length = sizeof *address;
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(endpoint.port);
        std::memcpy(&address->sin_addr, endpoint.address.data(), 4);
        length = sizeof *address;
    }
    return storage;
}

UdpEndpoint endpointOf(const sockaddr_storage &storage)
{
    UdpEndpoint endpoint;
    if (storage.ss_family == AF_INET6) {
        const auto *address = reinterpret_cast<const sockaddr_in6 *>(&storage);
        endpoint.v6 = true;
        std::memcpy(endpoint.address.data(), &address->sin6_addr, 16);
        endpoint.port = ntohs(address->sin6_port);
    } else {
        const auto *address = reinterpret_cast<const sockaddr_in *>(&storage);
        std::memcpy(endpoint.address.data(), &address->sin_addr, 4);
        endpoint.port = ntohs(address->sin_port);
    }
    return endpoint;
}

// A transparent socket bound to the flow's destination, so answers reach the program from the
// address and port it sent to; -1 when it cannot be made.
int replySocket(const UdpEndpoint &destination)
{
    const int fd = socket(destination.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // Several programs may talk to the same destination: each flow's socket shares its address.
    // Never connected, so the rules' look-up of a socket for new datagrams never picks it.
    const bool ready = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
                       && (destination.v6 ? setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on) == 0
                                                && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0
                                          : setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) == 0);
    socklen_t length = 0;
    const sockaddr_storage address = socketAddress(destination, length);
    if (!ready || bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Waiting
{
    std::vector<unsigned char> payload;
};

// One flow: its association on the core's SOCKS port, its socket to the core's UDP side and the
// socket its answers leave from.
struct RelayFlow
{
    UdpFlowKey key;
    std::vector<unsigned char> header; // names the destination to the core
    SocksConnect control;
    int toCore = -1;
    int reply = -1;
    bool associated = false;
    UdpClock::time_point opened;
    std::deque<Waiting> waiting;
    std::size_t waitingBytes = 0;

    RelayFlow() = default;
    RelayFlow(const RelayFlow &) = delete;
    RelayFlow &operator=(const RelayFlow &) = delete;
    ~RelayFlow()
    {
        closeIfOpen(toCore);
        closeIfOpen(reply);
    }
};

class UdpRelay
{
public:
    UdpRelay(int intake4, int intake6, uint16_t socksPort, UdpFlowLimits limits)
        : m_intake{intake4, intake6}
        , m_socksPort(socksPort)
        , m_table(limits)
        , m_buffer(65536 + 512)
    {
    }

    [[noreturn]] void run()
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            _exit(1);
        for (uint64_t family = 0; family < 2; ++family) {
            const int fd = m_intake[family];
            if (fd < 0)
                continue;
            // Shared with the helper's copy (one open socket), which keeps it for the next relay.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            watch(fd, EPOLLIN, family << 2 | kIntake);
        }
        std::vector<epoll_event> events(256);
        auto nextSweep = UdpClock::now() + std::chrono::seconds(1);
        while (true) {
            const int ready = epoll_wait(m_epoll, events.data(), int(events.size()), 1000);
            if (ready < 0 && errno != EINTR)
                _exit(1);
            for (int i = 0; i < ready; ++i) {
                const uint64_t tag = events[std::size_t(i)].data.u64;
                const uint64_t kind = tag & 3;
                if (kind == kIntake)
                    takeFromPrograms(m_intake[tag >> 2]);
                else if (RelayFlow *flow = flowOf(tag >> 2))
                    kind == kControl ? serveControl(tag >> 2, *flow) : takeFromCore(tag >> 2, *flow);
            }
            const auto now = UdpClock::now();
            if (now >= nextSweep) {
                sweep(now);
                nextSweep = now + std::chrono::seconds(1);
            }
        }
    }

private:
    bool watch(int fd, uint32_t events, uint64_t tag)
    {
        epoll_event event{};
        event.events = events;
        event.data.u64 = tag;
        return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    RelayFlow *flowOf(UdpFlowId id)
    {
        const auto found = m_flows.find(id);
        return found == m_flows.end() ? nullptr : found->second.get();
    }

    void takeFromPrograms(int intake)
    {
        for (int n = 0; n < kBurst; ++n) {
            sockaddr_storage source{};
            alignas(cmsghdr) char control[128];
            iovec part{m_buffer.data(), m_buffer.size()};
            msghdr message{};
            message.msg_name = &source;
            message.msg_namelen = sizeof source;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t size = recvmsg(intake, &message, 0);
            if (size < 0)
                return;
            sockaddr_storage destination{};
            bool found = false;
            for (cmsghdr *item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
                if ((item->cmsg_level == SOL_IP && item->cmsg_type == IP_ORIGDSTADDR)
                    || (item->cmsg_level == SOL_IPV6 && item->cmsg_type == IPV6_ORIGDSTADDR)) {
                    std::memcpy(&destination, CMSG_DATA(item),
                                std::min<std::size_t>(item->cmsg_len - CMSG_LEN(0), sizeof destination));
                    found = true;
                }
            }
            // Truncated datagrams are not carried half.
            if (!found || (message.msg_flags & MSG_TRUNC) || source.ss_family != destination.ss_family)
                continue;
            carry({endpointOf(source), endpointOf(destination)}, m_buffer.data(), std::size_t(size));
        }
    }

    void carry(const UdpFlowKey &key, const unsigned char *payload, std::size_t size)
    {
        const auto now = UdpClock::now();
        UdpFlowId id = m_table.find(key);
        if (!id)
            id = open(key, now);
        RelayFlow *flow = id ? flowOf(id) : nullptr;
        if (!flow)
            return;
        m_table.touch(id, now, false);
        if (flow->associated) {
            sendToCore(*flow, payload, size);
            return;
        }
        // Until the association opens a few datagrams wait; past that they are lost, as on a
        // congested link.
        if (flow->waiting.size() >= kWaitingPerFlow || flow->waitingBytes + size > kWaitingBytesPerFlow
            || m_waitingBytes + size > kWaitingBytesInAll)
            return;
        try {
            flow->waiting.push_back({std::vector<unsigned char>(payload, payload + size)});
        } catch (const std::exception &) {
            return;
        }
        flow->waitingBytes += size;
        m_waitingBytes += size;
    }

    void sendToCore(RelayFlow &flow, const unsigned char *payload, std::size_t size)
    {
        iovec parts[2] = {{flow.header.data(), flow.header.size()}, {const_cast<unsigned char *>(payload), size}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        // A full buffer loses the datagram, as a congested link would.
        (void)sendmsg(flow.toCore, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    // A new flow, or 0 when its sockets cannot be had (the datagram is lost, nothing else is).
    UdpFlowId open(const UdpFlowKey &key, UdpClock::time_point now)
    {
        std::unique_ptr<RelayFlow> flow;
        std::vector<UdpFlowId> evicted;
        UdpFlowId id = 0;
        try {
            flow = std::make_unique<RelayFlow>();
            flow->key = key;
            flow->header = socksUdpHeader(key.destination);
            flow->opened = now;
            evicted.reserve(2);
            id = m_table.admit(key, now, evicted);
        } catch (const std::exception &) {
            return 0;
        }
        for (const UdpFlowId gone : evicted)
            forget(gone);
        if (!start(*flow) || !watch(flow->control.fd(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, id << 2 | kControl)
            || !watch(flow->toCore, EPOLLIN, id << 2 | kToCore)) {
            m_table.remove(id);
            return 0;
        }
        try {
            m_flows.emplace(id, std::move(flow));
        } catch (const std::exception &) {
            m_table.remove(id);
            return 0;
        }
        return id;
    }

    // The flow's sockets: its answers' own, one to the core's UDP side (connected, so only the
    // core's socket can send to it) and the association's TCP connection.
    bool start(RelayFlow &flow)
    {
        flow.reply = replySocket(flow.key.destination);
        flow.toCore = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (flow.reply < 0 || flow.toCore < 0)
            return false;
        sockaddr_in core{};
        core.sin_family = AF_INET;
        core.sin_port = htons(m_socksPort);
        core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(flow.toCore, reinterpret_cast<sockaddr *>(&core), sizeof core) != 0)
            return false;
        sockaddr_in self{};
        socklen_t length = sizeof self;
        getsockname(flow.toCore, reinterpret_cast<sockaddr *>(&self), &length);
        // The association names the address its datagrams come from.
        const std::vector<unsigned char> from{1, 127, 0, 0, 1};
        return flow.control.start(m_socksPort, from, ntohs(self.sin_port), SocksConnect::Command::associate);
    }

    void serveControl(UdpFlowId id, RelayFlow &flow)
    {
        if (flow.associated) {
            // The core holds the association while this connection stays open; it sends nothing.
            char byte = 0;
            const ssize_t n = recv(flow.control.fd(), &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || n > 0)
                forget(id);
            return;
        }
        const SocksConnect::Step step = flow.control.advance();
        if (step == SocksConnect::Step::waiting)
            return;
        // The core's datagrams must come from its own socket on its SOCKS port, whose owner the
        // helper checked: another port is not taken.
        if (step == SocksConnect::Step::failed || flow.control.boundPort() != m_socksPort) {
            forget(id);
            return;
        }
        flow.associated = true;
        for (const Waiting &datagram : flow.waiting)
            sendToCore(flow, datagram.payload.data(), datagram.payload.size());
        m_waitingBytes -= flow.waitingBytes;
        flow.waiting.clear();
        flow.waitingBytes = 0;
    }

    void takeFromCore(UdpFlowId id, RelayFlow &flow)
    {
        socklen_t length = 0;
        const sockaddr_storage program = socketAddress(flow.key.source, length);
        for (int n = 0; n < kBurst; ++n) {
            const ssize_t size = recv(flow.toCore, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
            if (size < 0) {
                // The core's UDP side is gone: so is the flow; the program's next datagram opens another.
                if (errno != EAGAIN && errno != EINTR)
                    forget(id);
                return;
            }
            const std::size_t at = socksUdpPayloadAt(m_buffer.data(), std::size_t(size));
            if (!at || !flow.associated)
                continue;
            m_table.touch(id, UdpClock::now(), true);
            (void)sendto(flow.reply, m_buffer.data() + at, std::size_t(size) - at, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr *>(&program), length);
        }
    }

    void forget(UdpFlowId id)
    {
        m_table.remove(id);
        const auto found = m_flows.find(id);
        if (found == m_flows.end())
            return;
        m_waitingBytes -= found->second->waitingBytes;
        m_flows.erase(found); // its descriptors close with it, and leave the epoll set
    }

    // Ends idle flows and associations that did not open in time.
    void sweep(UdpClock::time_point now)
    {
        for (const UdpFlowId id : m_table.expire(now))
            forget(id);
        std::vector<UdpFlowId> late;
        for (const auto &[id, flow] : m_flows) {
            if (!flow->associated && now - flow->opened >= kOpening)
                late.push_back(id);
        }
        for (const UdpFlowId id : late)
            forget(id);
    }

    int m_intake[2];
    uint16_t m_socksPort;
    UdpFlowTable m_table;
    std::vector<unsigned char> m_buffer;
    int m_epoll = -1;
    std::unordered_map<UdpFlowId, std::unique_ptr<RelayFlow>> m_flows;
    std::size_t m_waitingBytes = 0;
};

// As many flows as the descriptor limit leaves room for, within the table's own cap.
UdpFlowLimits limitsForDescriptors()
{
    (void)applyDescriptorLimit();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    UdpFlowLimits limits;
    const rlim_t usable = limit.rlim_cur > rlim_t(kSpareDescriptors) ? limit.rlim_cur - rlim_t(kSpareDescriptors) : 0;
    limits.maxFlows = std::max<std::size_t>(1, std::min<std::size_t>(limits.maxFlows, usable / kDescriptorsPerFlow));
    return limits;
}

} // namespace

void runUdpRelay(int intake4, int intake6, uint16_t socksPort)
{
    UdpRelay(intake4, intake6, socksPort, limitsForDescriptors()).run();
}

} // namespace korvel::helper
