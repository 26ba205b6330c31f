/*
 * Packs answered addresses into fixed-size records, checks and unpacks them, and turns them into
 * nft commands as text. ListedSets runs nothing itself: update and restore return the text, and
 * m_until holds when each address is expected to expire, by the caller's clock. update records its
 * times before the text is applied, so a caller whose transaction fails has to call forget with
 * the same addresses.
 */
#include "listed_sets.h"

#include "netconfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace korvel::helper {

namespace {

// Refreshing an element means deleting and adding it again; only worth it for a real gain, and
// only while it surely still exists (a delete of a missing element fails the whole transaction).
constexpr auto kRefreshGain = std::chrono::seconds(10);
constexpr auto kSurelyThere = std::chrono::seconds(2);

std::string textOf(bool v6, const unsigned char *bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}

std::string element(const char *table, bool v6, const std::string &body)
{
    return std::string("element inet ") + table + " " + (v6 ? kListedName6 : kListedName4) + " { " + body + " }\n";
}

// Writes one line per table, or a delete and an add when refresh is set. The delete comes first
// because adding an element that exists does not renew its timeout.
void addTo(std::string &out, bool withBlock, bool v6, const std::string &address, long seconds, bool refresh)
{
    for (const char *table : {kTable, kBlockTable}) {
        if (table == kBlockTable && !withBlock)
            continue;
        if (refresh)
            out += "delete " + element(table, v6, address);
        out += "add " + element(table, v6, address + " timeout " + std::to_string(seconds) + "s");
    }
}

} // namespace

// Addresses past the cap are dropped. An empty list gives no bytes, which decodeAnswered rejects,
// so there is nothing worth sending then.
Bytes encodeAnswered(const std::vector<AnsweredAddress> &addresses)
{
    Bytes out;
    for (const AnsweredAddress &address : addresses) {
        if (out.size() / kAnsweredRecordSize == kMaxAnsweredAddresses)
            break;
        out.push_back(address.v6 ? 6 : 4);
        for (const int shift : {24, 16, 8, 0})
            out.push_back(static_cast<unsigned char>(address.ttl >> shift));
        out.insert(out.end(), address.bytes, address.bytes + 16);
    }
    return out;
}

std::optional<std::vector<AnsweredAddress>> decodeAnswered(const unsigned char *data, std::size_t size)
{
    // Checked before any byte is read: whole records only, so 42 bytes are two and 43 are refused.
    if (size == 0 || size % kAnsweredRecordSize != 0 || size / kAnsweredRecordSize > kMaxAnsweredAddresses)
        return std::nullopt;
    std::vector<AnsweredAddress> addresses;
    for (std::size_t at = 0; at < size; at += kAnsweredRecordSize) {
        const unsigned char family = data[at];
        if (family != 4 && family != 6)
            return std::nullopt;
        AnsweredAddress address;
        address.v6 = family == 6;
        // Each byte is widened before its shift, as a high byte of 128 or more would overflow int.
        address.ttl = uint32_t(data[at + 1]) << 24 | uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 8 | data[at + 4];
        std::memcpy(address.bytes, data + at + 5, 16);
        // An IPv4 address fills the first four bytes, the rest stays zero.
        if (!address.v6 && std::any_of(address.bytes + 4, address.bytes + 16, [](unsigned char b) { return b != 0; }))
            return std::nullopt;
        addresses.push_back(address);
    }
    return addresses;
}

ListedSets::Key ListedSets::keyOf(const AnsweredAddress &address)
{
    Key key{address.v6, {}};
    std::memcpy(key.second.data(), address.bytes, 16);
    return key;
}

// Drops entries ending exactly now too, so whatever stays has time left.
void ListedSets::prune(Clock::time_point now)
{
    std::erase_if(m_until, [now](const auto &entry) { return entry.second <= now; });
}

std::string ListedSets::update(const std::vector<AnsweredAddress> &addresses, Clock::time_point now, bool withBlock)
{
    prune(now);
    std::string out;
    for (const AnsweredAddress &address : addresses) {
        const long seconds = std::clamp<long>(long(address.ttl), kMinListedSeconds, kMaxListedSeconds);
        const Clock::time_point until = now + std::chrono::seconds(seconds);
        const auto known = m_until.find(keyOf(address));
        // With 100 s left, a new timeout of 105 s is skipped and one of 110 s refreshes the
        // element. A shorter one never cuts the time already given.
        if (known != m_until.end() && until < known->second + kRefreshGain)
            continue;
        // At the cap only new addresses are passed over; known ones can still be refreshed.
        if (known == m_until.end() && m_until.size() >= kMaxListedAddresses)
            continue;
        // One about to expire is added as new: whether the kernel still has it is not sure then.
        const bool refresh = known != m_until.end() && known->second >= now + kSurelyThere;
        addTo(out, withBlock, address.v6, textOf(address.v6, address.bytes), seconds, refresh);
        m_until[keyOf(address)] = until;
    }
    return out;
}

std::string ListedSets::restore(Clock::time_point now, bool withBlock)
{
    prune(now);
    std::string out;
    for (const auto &[key, until] : m_until) {
        // The cast cuts fractions off: 400 ms left would become 0, so at least one second is
        // written.
        const long seconds = std::max<long>(1, long(std::chrono::duration_cast<std::chrono::seconds>(until - now).count()));
        addTo(out, withBlock, key.first, textOf(key.first, key.second.data()), seconds, false);
    }
    return out;
}

// Erases entries from earlier updates as well, so the next answer for such an address is written
// as a plain add, without a delete that could fail.
void ListedSets::forget(const std::vector<AnsweredAddress> &addresses)
{
    for (const AnsweredAddress &address : addresses)
        m_until.erase(keyOf(address));
}

} // namespace korvel::helper
