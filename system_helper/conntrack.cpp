/*
 * Dumps the kernel's connection table, clones the flows whose reply source is loopback on a wanted
 * port, then deletes those from the kernel. The dump callback only collects into a shared search
 * record; deletion starts once the dump has ended, since both use one handle.
 */
#include "conntrack.h"

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace korvel::helper {

namespace {

struct Search
{
    std::vector<MappedPort> ports;
    std::vector<nf_conntrack *> found;
};

bool answersFromLoopback(const nf_conntrack *flow)
{
    if (nfct_get_attr_u8(flow, ATTR_REPL_L3PROTO) == AF_INET)
        return ntohl(nfct_get_attr_u32(flow, ATTR_REPL_IPV4_SRC)) >> 24 == 127;
    const auto *address = static_cast<const in6_addr *>(nfct_get_attr(flow, ATTR_REPL_IPV6_SRC));
    return address && std::memcmp(address, &in6addr_loopback, sizeof in6addr_loopback) == 0;
}

int onFlow(enum nf_conntrack_msg_type, nf_conntrack *flow, void *data)
{
    auto *search = static_cast<Search *>(data);
    const int protocol = nfct_get_attr_u8(flow, ATTR_REPL_L4PROTO);
    const uint16_t port = ntohs(nfct_get_attr_u16(flow, ATTR_REPL_PORT_SRC));
    const bool ours = std::any_of(search->ports.begin(), search->ports.end(), [&](const MappedPort &mapped) {
        return mapped.port && mapped.protocol == protocol && mapped.port == port;
    });
    if (ours && answersFromLoopback(flow))
        search->found.push_back(nfct_clone(flow));
    return NFCT_CB_CONTINUE;
}

} // namespace

bool forgetMappedFlows(std::initializer_list<MappedPort> ports)
{
    nfct_handle *handle = nfct_open(CONNTRACK, 0);
    if (!handle)
        return false;
    Search search{ports, {}};
    nfct_callback_register(handle, NFCT_T_ALL, onFlow, &search);
    // Both families in one dump: the kernel walks its whole table (every namespace's) for each one.
    uint32_t family = AF_UNSPEC;
    // A failed dump makes the result false, yet flows collected before the failure are still
    // deleted below.
    bool ok = nfct_query(handle, NFCT_Q_DUMP, &family) == 0;
    nfct_callback_unregister(handle);
    for (nf_conntrack *flow : search.found) {
        // One that ended meanwhile is gone already.
        if (nfct_query(handle, NFCT_Q_DESTROY, flow) != 0 && errno != ENOENT)
            ok = false;
        nfct_destroy(flow);
    }
    nfct_close(handle);
    return ok;
}

} // namespace korvel::helper
