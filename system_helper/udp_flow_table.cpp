/*
 * Keeps the flows in four structures that must change together: ids by key, entries by id, a count
 * per source and a list ordered by last use. admit() adds to all of them and remove() takes from
 * all of them; touch() moves a flow to the list's end, which eviction and expiry rely on to find
 * the quietest flows first.
 */
#include "udp_flow_table.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace korvel::helper {

std::size_t UdpEndpointHash::operator()(const UdpEndpoint &endpoint) const
{
    // All 16 bytes count, here as in operator==, so an IPv4 endpoint must leave the last 12 zero
    // to match.
    const std::string_view bytes(reinterpret_cast<const char *>(endpoint.address.data()), endpoint.address.size());
    return std::hash<std::string_view>{}(bytes) ^ (std::size_t(endpoint.port) << 1) ^ std::size_t(endpoint.v6);
}

std::size_t UdpFlowKeyHash::operator()(const UdpFlowKey &key) const
{
    const UdpEndpointHash hash;
    return hash(key.source) * 31 ^ hash(key.destination);
}

UdpFlowId UdpFlowTable::find(const UdpFlowKey &key) const
{
    const auto found = m_byKey.find(key);
    return found == m_byKey.end() ? 0 : found->second;
}

const UdpFlowKey *UdpFlowTable::key(UdpFlowId id) const
{
    const auto found = m_entries.find(id);
    return found == m_entries.end() ? nullptr : &found->second.key;
}

UdpFlowId UdpFlowTable::oldest(const UdpEndpoint *source) const
{
    for (const UdpFlowId id : m_recent) {
        if (!source || m_entries.at(id).key.source == *source)
            return id;
    }
    return 0;
}

const UdpEndpoint *UdpFlowTable::busiestSource() const
{
    const auto busiest = std::max_element(m_perSource.begin(), m_perSource.end(),
                                          [](const auto &a, const auto &b) { return a.second < b.second; });
    // With a count below 2 everywhere no source stands out, and the caller falls back to the
    // oldest flow of all.
    return busiest == m_perSource.end() || busiest->second < 2 ? nullptr : &busiest->first;
}

UdpFlowId UdpFlowTable::admit(const UdpFlowKey &key, UdpClock::time_point now, std::vector<UdpFlowId> &evicted)
{
    const auto pushOut = [this, &evicted](UdpFlowId id) {
        if (!id)
            return;
        evicted.push_back(id);
        remove(id);
    };
    // The source's own cap comes first, since that eviction may already make room under the total.
    // With maxFlows 4, a source holding three flows loses its oldest and one holding a single flow
    // keeps it.
    if (const auto counted = m_perSource.find(key.source);
        counted != m_perSource.end() && counted->second >= m_limits.maxPerSource)
        pushOut(oldest(&key.source));
    while (!m_entries.empty() && m_entries.size() >= m_limits.maxFlows) {
        const UdpEndpoint *busiest = busiestSource();
        // A copy: removing the flow may remove its source's count, which busiest points into.
        const UdpEndpoint source = busiest ? *busiest : UdpEndpoint{};
        pushOut(oldest(busiest ? &source : nullptr));
    }
    const UdpFlowId id = m_next++;
    m_recent.push_back(id);
    m_entries.emplace(id, Entry{key, now, false, std::prev(m_recent.end())});
    m_byKey.emplace(key, id);
    ++m_perSource[key.source];
    return id;
}

void UdpFlowTable::touch(UdpFlowId id, UdpClock::time_point now, bool answered)
{
    const auto found = m_entries.find(id);
    if (found == m_entries.end())
        return;
    Entry &entry = found->second;
    entry.lastActive = now;
    entry.answered = entry.answered || answered;
    // splice moves the node without copying it, so entry.place stays valid.
    m_recent.splice(m_recent.end(), m_recent, entry.place);
}

void UdpFlowTable::remove(UdpFlowId id)
{
    const auto found = m_entries.find(id);
    if (found == m_entries.end())
        return;
    const Entry &entry = found->second;
    m_byKey.erase(entry.key);
    if (const auto counted = m_perSource.find(entry.key.source); counted != m_perSource.end() && --counted->second == 0)
        m_perSource.erase(counted);
    m_recent.erase(entry.place);
    // Erased last, because entry refers into m_entries until here.
    m_entries.erase(found);
}

std::vector<UdpFlowId> UdpFlowTable::expire(UdpClock::time_point now)
{
    std::vector<UdpFlowId> gone;
    for (const UdpFlowId id : m_recent) {
        const Entry &entry = m_entries.at(id);
        const auto quiet = now - entry.lastActive;
        // Least recently used first: past the shorter bound nothing more can be due.
        if (quiet < m_limits.unanswered)
            break;
        // With bounds of 30 and 120 seconds, a flow quiet for 60 goes if unanswered and stays if
        // answered.
        if (!entry.answered || quiet >= m_limits.idle)
            gone.push_back(id);
    }
    // Removed in a second pass, since remove() erases from the list the loop above walks.
    for (const UdpFlowId id : gone)
        remove(id);
    return gone;
}

} // namespace korvel::helper
