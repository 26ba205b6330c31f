#include "udp_routing.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace korvel::helper {

namespace {

// One rtnetlink request with up to a few 32-bit attributes.
struct Message
{
    nlmsghdr header;
    union {
        fib_rule_hdr rule;
        rtmsg route;
    };
    char attributes[64];
};

void addAttribute(Message &message, unsigned short type, uint32_t value)
{
    auto *attribute = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&message) + NLMSG_ALIGN(message.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(sizeof value);
    std::memcpy(RTA_DATA(attribute), &value, sizeof value);
    message.header.nlmsg_len = NLMSG_ALIGN(message.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// Sends one request and answers the kernel's error number (0 when done).
int ask(Message &message)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = EIO;
    if (sendto(fd, &message, message.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) >= 0) {
        alignas(nlmsghdr) char answer[1024];
        while (true) {
            const ssize_t n = recv(fd, answer, sizeof answer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            const auto *reply = reinterpret_cast<const nlmsghdr *>(answer);
            if (n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && reply->nlmsg_type == NLMSG_ERROR)
                result = -static_cast<const nlmsgerr *>(NLMSG_DATA(reply))->error;
            break;
        }
    }
    close(fd);
    return result;
}

// A request of type whose body (a rule's or a route's header) is bodySize bytes long.
Message request(unsigned short type, unsigned short flags, std::size_t bodySize)
{
    Message message{};
    message.header.nlmsg_len = NLMSG_LENGTH(bodySize);
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    return message;
}

Message ruleMessage(int family, unsigned short type, unsigned short flags)
{
    Message message = request(type, flags, sizeof(fib_rule_hdr));
    message.rule.family = static_cast<unsigned char>(family);
    message.rule.action = FR_ACT_TO_TBL;
    addAttribute(message, FRA_FWMARK, kUdpMark);
    addAttribute(message, FRA_FWMASK, 0xffffffffu);
    addAttribute(message, FRA_TABLE, kUdpRouteTable);
    addAttribute(message, FRA_PRIORITY, kUdpRulePriority);
    return message;
}

// "local default dev lo" in our table: every destination is delivered on this machine.
Message routeMessage(int family, unsigned short type, unsigned short flags)
{
    Message message = request(type, flags, sizeof(rtmsg));
    message.route.rtm_family = static_cast<unsigned char>(family);
    message.route.rtm_table = RT_TABLE_UNSPEC;
    message.route.rtm_protocol = RTPROT_BOOT;
    message.route.rtm_scope = RT_SCOPE_HOST;
    message.route.rtm_type = RTN_LOCAL;
    addAttribute(message, RTA_TABLE, kUdpRouteTable);
    addAttribute(message, RTA_OIF, if_nametoindex("lo"));
    return message;
}

bool add(Message message)
{
    const int error = ask(message);
    return error == 0 || error == EEXIST;
}

// Deletes until the kernel has no more of it (bounded): true when none remains.
bool removeAll(Message message)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int error = ask(message);
        if (error == ENOENT || error == ESRCH || error == EAFNOSUPPORT)
            return true;
        if (error != 0)
            return false;
    }
    return false;
}

} // namespace

bool addUdpRouting(bool ipv6)
{
    constexpr unsigned short create = NLM_F_CREATE | NLM_F_EXCL;
    bool done = add(routeMessage(AF_INET, RTM_NEWROUTE, create)) && add(ruleMessage(AF_INET, RTM_NEWRULE, create));
    if (ipv6)
        done = done && add(routeMessage(AF_INET6, RTM_NEWROUTE, create)) && add(ruleMessage(AF_INET6, RTM_NEWRULE, create));
    return done;
}

bool removeUdpRouting()
{
    bool done = true;
    for (const int family : {AF_INET, AF_INET6}) {
        // The rule first: no marked datagram is routed to a table being emptied.
        done = removeAll(ruleMessage(family, RTM_DELRULE, 0)) && done;
        done = removeAll(routeMessage(family, RTM_DELROUTE, 0)) && done;
    }
    return done;
}

} // namespace korvel::helper
