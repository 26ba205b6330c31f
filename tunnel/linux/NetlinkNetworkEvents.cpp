#include "korvel/tunnel/linux/NetlinkNetworkEvents.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSocketNotifier>

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

constexpr auto kLogind = "org.freedesktop.login1";
constexpr auto kLogindPath = "/org/freedesktop/login1";
constexpr auto kLogindManager = "org.freedesktop.login1.Manager";
constexpr unsigned kRunningFlags = IFF_UP | IFF_LOWER_UP | IFF_RUNNING | IFF_DORMANT;

// Large enough for the kernel's biggest message (a page, or 32 KiB with some drivers).
constexpr size_t kBufferSize = 64 * 1024;

// The attributes that follow a message's fixed header, by type (the last one of a type wins).
template<typename Header>
QHash<unsigned short, const rtattr *> attributesOf(const nlmsghdr *message)
{
    QHash<unsigned short, const rtattr *> found;
    auto *attribute = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(NLMSG_DATA(message))
                                                        + NLMSG_ALIGN(sizeof(Header)));
    int length = int(message->nlmsg_len) - int(NLMSG_LENGTH(sizeof(Header)));
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        found.insert(attribute->rta_type, attribute);
    return found;
}

template<typename Value>
bool readAttribute(const rtattr *attribute, Value *value)
{
    if (!attribute || RTA_PAYLOAD(attribute) < sizeof(Value))
        return false;
    std::memcpy(value, RTA_DATA(attribute), sizeof(Value));
    return true;
}

// The links a default route leaves through: its output link, or each of its next hops'.
QList<int> outputLinks(const QHash<unsigned short, const rtattr *> &attributes)
{
    QList<int> links;
    int link = 0;
    if (readAttribute(attributes.value(RTA_OIF), &link))
        links.append(link);
    if (const rtattr *multipath = attributes.value(RTA_MULTIPATH)) {
        auto *hop = static_cast<const rtnexthop *>(RTA_DATA(multipath));
        int length = int(RTA_PAYLOAD(multipath));
        while (length >= int(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= length) {
            links.append(hop->rtnh_ifindex);
            length -= RTNH_ALIGN(hop->rtnh_len);
            hop = RTNH_NEXT(hop);
        }
    }
    return links;
}

// Sends a dump request on a blocking socket of its own and hands each answer to `take`.
template<typename Take>
bool dump(int type, Take take)
{
    const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (socket < 0)
        return false;
    const timeval bound{2, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    struct
    {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        ::close(socket);
        return false;
    }
    std::vector<nlmsghdr> buffer(kBufferSize / sizeof(nlmsghdr));
    bool done = false;
    bool failed = false;
    while (!done && !failed) {
        const ssize_t received = ::recv(socket, buffer.data(), kBufferSize, 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            break;
        }
        int length = int(received);
        for (const nlmsghdr *message = buffer.data(); NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                failed = true;
                break;
            }
            take(message);
        }
    }
    ::close(socket);
    return done;
}

} // namespace

NetlinkNetworkEvents::NetlinkNetworkEvents(QDBusConnection systemBus, Settle settle, QObject *parent)
    : NetworkEvents(parent)
    , m_bus(std::move(systemBus))
    , m_settle(settle)
{
    m_quiet.setSingleShot(true);
    m_deadline.setSingleShot(true);
    connect(&m_quiet, &QTimer::timeout, this, &NetlinkNetworkEvents::settled);
    connect(&m_deadline, &QTimer::timeout, this, &NetlinkNetworkEvents::settled);

    // Subscribed before the first look, so nothing falls between the two.
    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    int why = errno;
    if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        why = errno;
        ::close(m_socket);
        m_socket = -1;
    }
    if (m_socket < 0) {
        qWarning("network events: the network cannot be watched (%s)", std::strerror(why));
    } else {
        // Room for a burst of a new network's messages; past it the kernel says so (ENOBUFS).
        const int room = 1 << 20;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        load();
        auto *notifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &NetlinkNetworkEvents::readMessages);
    }
    watchSleep();
}

NetlinkNetworkEvents::~NetlinkNetworkEvents()
{
    if (m_bus.isConnected())
        m_bus.disconnect(QString::fromLatin1(kLogind), QString::fromLatin1(kLogindPath), QString::fromLatin1(kLogindManager),
                         u"PrepareForSleep"_s, this, SLOT(onPrepareForSleep(bool)));
    if (m_socket >= 0)
        ::close(m_socket);
}

void NetlinkNetworkEvents::watchSleep()
{
    if (!m_bus.isConnected()) {
        qWarning("network events: no system bus; a wake-up is not watched, network changes are");
        return;
    }
    // Bound to the name, so a logind that starts later is heard too.
    m_bus.connect(QString::fromLatin1(kLogind), QString::fromLatin1(kLogindPath), QString::fromLatin1(kLogindManager),
                  u"PrepareForSleep"_s, this, SLOT(onPrepareForSleep(bool)));
    QDBusMessage ask = QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                                                      u"org.freedesktop.DBus"_s, u"NameHasOwner"_s);
    ask << QString::fromLatin1(kLogind);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher *call) {
        const QDBusPendingReply<bool> reply = *call;
        if (!reply.isValid() || !reply.value())
            qWarning("network events: logind is not on the system bus; a wake-up is not watched until it is");
        call->deleteLater();
    });
}

void NetlinkNetworkEvents::onPrepareForSleep(bool start)
{
    if (start) {
        if (m_sleeping)
            return;
        m_sleeping = true;
        // What changed before the sleep is covered by the wake-up.
        m_quiet.stop();
        m_deadline.stop();
        emit goingToSleep();
        return;
    }
    m_sleeping = false;
    m_quiet.stop();
    m_deadline.stop();
    emit changed(Change::resumed);
}

void NetlinkNetworkEvents::load()
{
    const QHash<int, Link> before = std::exchange(m_links, {});
    dump(RTM_GETLINK, [this](const nlmsghdr *message) { take(message); });
    dump(RTM_GETROUTE, [this](const nlmsghdr *message) { take(message); });
    for (auto link = before.cbegin(); link != before.cend(); ++link)
        if (link->carrier && m_links.contains(link.key()))
            m_links[link.key()].carrier = true;
}

void NetlinkNetworkEvents::readMessages()
{
    std::vector<nlmsghdr> buffer(kBufferSize / sizeof(nlmsghdr));
    bool change = false;
    for (;;) {
        sockaddr_nl sender{};
        iovec part{buffer.data(), kBufferSize};
        msghdr header{};
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        const ssize_t received = ::recvmsg(m_socket, &header, 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                // Messages were lost: whatever they said may have moved the path.
                load();
                change = true;
                continue;
            }
            break; // EAGAIN: all read
        }
        if (sender.nl_pid != 0 || (header.msg_flags & MSG_TRUNC))
            continue; // only the kernel speaks here; a cut message cannot be read
        int length = int(received);
        for (const nlmsghdr *message = buffer.data(); NLMSG_OK(message, length); message = NLMSG_NEXT(message, length))
            change = take(message) || change;
    }
    if (change)
        noteChange();
}

bool NetlinkNetworkEvents::take(const nlmsghdr *message)
{
    switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return false;
        const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
        const auto attributes = attributesOf<ifinfomsg>(message);
        if (message->nlmsg_type == RTM_DELLINK) {
            const Link gone = m_links.take(info->ifi_index);
            return gone.carrier && !gone.loopback;
        }
        Link now;
        now.flags = info->ifi_flags & kRunningFlags;
        now.loopback = info->ifi_flags & IFF_LOOPBACK;
        quint8 operstate = 0;
        if (readAttribute(attributes.value(IFLA_OPERSTATE), &operstate))
            now.operstate = operstate;
        const auto known = m_links.constFind(info->ifi_index);
        if (known == m_links.cend()) {
            m_links.insert(info->ifi_index, now);
            return false; // a new link moves nothing until a default route goes through it
        }
        now.carrier = known->carrier;
        // Most of these messages repeat the state (statistics, names, queues): only the state counts.
        const bool moved = now.flags != known->flags || now.operstate != known->operstate;
        m_links.insert(info->ifi_index, now);
        return moved && now.carrier && !now.loopback;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return false;
        const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(message));
        if ((route->rtm_family != AF_INET && route->rtm_family != AF_INET6) || route->rtm_dst_len != 0
            || (route->rtm_flags & RTM_F_CLONED))
            return false;
        const auto attributes = attributesOf<rtmsg>(message);
        quint32 table = route->rtm_table;
        readAttribute(attributes.value(RTA_TABLE), &table);
        if (table != RT_TABLE_MAIN)
            return false; // policy tables (other VPNs'), the local table
        for (const int link : outputLinks(attributes)) {
            // A route can name a link before its first message reached this socket.
            Link &carrier = m_links[link];
            carrier.carrier = true;
        }
        return true;
    }
    default:
        return false;
    }
}

void NetlinkNetworkEvents::noteChange()
{
    if (m_sleeping)
        return;
    if (!m_deadline.isActive())
        m_deadline.start(m_settle.longest);
    m_quiet.start(m_settle.quiet);
}

void NetlinkNetworkEvents::settled()
{
    m_quiet.stop();
    m_deadline.stop();
    if (!m_sleeping)
        emit changed(Change::network);
}

} // namespace korvel::tunnel
