#pragma once

// The addresses answers gave for listed names, on their way from the look-up relay (unprivileged)
// to the helper, which puts them into the listed sets of its tables with a timeout from their TTL.

#include "dns_answer.h"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::helper {

// One datagram from the relay: records of a family byte (4 or 6), the TTL (4 bytes, network order)
// and the address (16 bytes, an IPv4 one in the first 4), at most kMaxAnsweredAddresses of them.
inline constexpr std::size_t kAnsweredRecordSize = 21;
[[nodiscard]] Bytes encodeAnswered(const std::vector<AnsweredAddress> &addresses);
// nullopt for anything that is not exactly such records.
[[nodiscard]] std::optional<std::vector<AnsweredAddress>> decodeAnswered(const unsigned char *data, std::size_t size);

// What the helper put into the listed sets and until when, so that an address asked again gets its
// later timeout and a re-apply with the same lists keeps what was there.
class ListedSets
{
public:
    using Clock = std::chrono::steady_clock;

    // An nft transaction adding (or refreshing) these addresses in the interception's sets, and in
    // the block's too when withBlock; empty when there is nothing to change.
    [[nodiscard]] std::string update(const std::vector<AnsweredAddress> &addresses, Clock::time_point now, bool withBlock);
    // The addresses still valid, for tables just written anew with the same lists.
    [[nodiscard]] std::string restore(Clock::time_point now, bool withBlock);
    // The update was not applied (a set full, a table gone): forget what it claimed.
    void forget(const std::vector<AnsweredAddress> &addresses);
    void clear() { m_until.clear(); }

private:
    using Key = std::pair<bool, std::array<unsigned char, 16>>;
    static Key keyOf(const AnsweredAddress &address);
    void prune(Clock::time_point now);

    std::map<Key, Clock::time_point> m_until;
};

} // namespace korvel::helper
