#include "listeners.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace korvel::helper {

namespace {

// Kernel-side filter: a socket passes when its local port is one of ports. Built as ss builds
// "a or b": a port's test goes on (yes) to a jump over the rest, or (no) to the next test; the
// last test's "no" lands past the end, which fails. The kernel checks every jump this way.
std::vector<inet_diag_bc_op> portFilter(std::initializer_list<uint16_t> ports)
{
    std::vector<inet_diag_bc_op> code;
    for (auto port = std::rbegin(ports); port != std::rend(ports); ++port) {
        std::vector<inet_diag_bc_op> test{{INET_DIAG_BC_S_EQ, 8, 12}, {0, 0, *port}};
        if (!code.empty())
            test.push_back({INET_DIAG_BC_JMP, 4, static_cast<unsigned short>(code.size() * sizeof(inet_diag_bc_op) + 4)});
        code.insert(code.begin(), test.begin(), test.end());
    }
    return code;
}

bool reachesLoopback4(int family, const inet_diag_msg &message)
{
    if (family == AF_INET) {
        const uint32_t address = ntohl(message.id.idiag_src[0]);
        return address == INADDR_LOOPBACK || address == INADDR_ANY;
    }
    // [::] takes IPv4 too unless it is IPv6-only, which is not worth asking: counting it is safer.
    static constexpr uint32_t any[4] = {};
    static const uint32_t mappedLoopback[4] = {0, 0, htonl(0xffff), htonl(INADDR_LOOPBACK)};
    return std::memcmp(message.id.idiag_src, any, sizeof any) == 0
           || std::memcmp(message.id.idiag_src, mappedLoopback, sizeof mappedLoopback) == 0;
}

// One dump of one family's listening TCP sockets (or any UDP ones) on ports into found; false when
// it failed.
bool dump(int family, int protocol, std::initializer_list<uint16_t> ports, std::vector<Listener> &found)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    const std::vector<inet_diag_bc_op> filter = portFilter(ports);
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
        nlattr filterHeader;
    } head{};
    const std::size_t filterSize = filter.size() * sizeof(inet_diag_bc_op);
    head.header.nlmsg_len = uint32_t(sizeof head + filterSize);
    head.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    head.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    head.request.sdiag_family = uint8_t(family);
    head.request.sdiag_protocol = uint8_t(protocol);
    // A UDP socket that receives is in no TCP state of its own: every one is asked for.
    head.request.idiag_states = protocol == IPPROTO_TCP ? 1U << TCP_LISTEN : ~0U;
    head.filterHeader.nla_len = uint16_t(sizeof(nlattr) + filterSize);
    head.filterHeader.nla_type = INET_DIAG_REQ_BYTECODE;
    iovec parts[2] = {{&head, sizeof head}, {const_cast<inet_diag_bc_op *>(filter.data()), filterSize}};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    bool ok = sendmsg(fd, &message, 0) >= 0;
    alignas(nlmsghdr) char buffer[16384];
    bool done = false;
    while (ok && !done) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        int left = int(n);
        for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                errno = -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
                ok = false;
                break;
            }
            const auto *diag = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof *diag) || !reachesLoopback4(family, *diag))
                continue;
            found.push_back({protocol, ntohs(diag->id.idiag_sport), diag->idiag_uid, diag->idiag_inode});
        }
    }
    close(fd);
    return ok;
}

} // namespace

std::optional<std::vector<Listener>> loopbackListeners(int protocol, std::initializer_list<uint16_t> ports)
{
    std::vector<Listener> found;
    if (!dump(AF_INET, protocol, ports, found))
        return std::nullopt;
    // Without IPv6 in the kernel there is nothing to ask.
    if (!dump(AF_INET6, protocol, ports, found) && errno != EAFNOSUPPORT && errno != ENOENT)
        return std::nullopt;
    return found;
}

PortOwners ownersOf(uid_t user, std::initializer_list<uint16_t> ports, std::initializer_list<uint16_t> udpPorts)
{
    std::optional<std::vector<Listener>> all = loopbackListeners(IPPROTO_TCP, ports);
    if (!all)
        return {};
    if (udpPorts.size() != 0) {
        const std::optional<std::vector<Listener>> udp = loopbackListeners(IPPROTO_UDP, udpPorts);
        if (!udp)
            return {};
        all->insert(all->end(), udp->begin(), udp->end());
    }
    if (std::any_of(all->begin(), all->end(), [user](const Listener &listener) { return listener.uid != user; }))
        return {PortOwners::State::foreign, {}};
    const auto has = [&all](int protocol, uint16_t port) {
        return std::any_of(all->begin(), all->end(), [protocol, port](const Listener &listener) {
            return listener.protocol == protocol && listener.port == port;
        });
    };
    for (const uint16_t port : ports) {
        if (!has(IPPROTO_TCP, port))
            return {PortOwners::State::missing, {}};
    }
    for (const uint16_t port : udpPorts) {
        if (!has(IPPROTO_UDP, port))
            return {PortOwners::State::missing, {}};
    }
    return {PortOwners::State::onlyTheUser, std::move(*all)};
}

} // namespace korvel::helper
