#pragma once

// The UDP relay's flows: one for each (program's socket, original destination) pair, with the
// bounds that keep one program's flood from pushing out everyone else's calls. Only bookkeeping:
// the relay owns the sockets behind each flow and closes those the table lets go.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace korvel::helper {

using UdpClock = std::chrono::steady_clock;

// An address and port of either family (IPv4 in the first four bytes).
struct UdpEndpoint
{
    bool v6 = false;
    std::array<unsigned char, 16> address{};
    uint16_t port = 0;
    friend bool operator==(const UdpEndpoint &, const UdpEndpoint &) = default;
};

struct UdpFlowKey
{
    UdpEndpoint source;      // the program's socket
    UdpEndpoint destination; // where it sent to: replies come from there
    friend bool operator==(const UdpFlowKey &, const UdpFlowKey &) = default;
};

struct UdpEndpointHash
{
    std::size_t operator()(const UdpEndpoint &endpoint) const;
};
struct UdpFlowKeyHash
{
    std::size_t operator()(const UdpFlowKey &key) const;
};

struct UdpFlowLimits
{
    std::size_t maxFlows = 4096;    // in all
    std::size_t maxPerSource = 256; // for one program's socket (a peer-to-peer call talks to a few)
    // A flow nothing came back on ends after unanswered, an answered one after idle without a
    // datagram either way: the kernel's own connection tracking uses the same two bounds for UDP.
    std::chrono::seconds unanswered{30};
    std::chrono::seconds idle{120};
};

using UdpFlowId = uint64_t;

class UdpFlowTable
{
public:
    explicit UdpFlowTable(UdpFlowLimits limits) : m_limits(limits) {}

    // The flow of that pair, or 0.
    [[nodiscard]] UdpFlowId find(const UdpFlowKey &key) const;
    // A new flow for a pair that has none. The flows it pushes out to stay within the bounds are
    // appended to evicted: first the same socket's least recently used one when that socket is at
    // its cap; at the cap for all, the least recently used one of the socket with the most flows
    // (so a socket with one call keeps it while another floods), or of all when each has one.
    UdpFlowId admit(const UdpFlowKey &key, UdpClock::time_point now, std::vector<UdpFlowId> &evicted);
    // A datagram went through the flow; answered: it came back from the destination.
    void touch(UdpFlowId id, UdpClock::time_point now, bool answered);
    void remove(UdpFlowId id);
    // The flows idle past their bound, removed from the table.
    [[nodiscard]] std::vector<UdpFlowId> expire(UdpClock::time_point now);
    [[nodiscard]] std::size_t size() const { return m_entries.size(); }
    [[nodiscard]] const UdpFlowKey *key(UdpFlowId id) const;

private:
    struct Entry
    {
        UdpFlowKey key;
        UdpClock::time_point lastActive;
        bool answered = false;
        std::list<UdpFlowId>::iterator place; // in m_recent
    };

    // The least recently used flow of source (0 for any source).
    [[nodiscard]] UdpFlowId oldest(const UdpEndpoint *source) const;
    [[nodiscard]] const UdpEndpoint *busiestSource() const;

    UdpFlowLimits m_limits;
    UdpFlowId m_next = 1;
    std::unordered_map<UdpFlowKey, UdpFlowId, UdpFlowKeyHash> m_byKey;
    std::unordered_map<UdpFlowId, Entry> m_entries;
    std::unordered_map<UdpEndpoint, std::size_t, UdpEndpointHash> m_perSource;
    std::list<UdpFlowId> m_recent; // least recently used first
};

} // namespace korvel::helper
