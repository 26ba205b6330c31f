#pragma once

// What the look-up relay reads in the messages it carries for the lists: the name a question asks
// for, and the addresses an answer gives with their TTLs.

#include "dns_message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::helper {

// An address from an answer's A or AAAA record, in network order.
struct AnsweredAddress
{
    bool v6 = false;
    unsigned char bytes[16] = {};
    uint32_t ttl = 0;
    friend bool operator==(const AnsweredAddress &, const AnsweredAddress &) = default;
};

// The question's name in lower case, labels joined by dots, no trailing dot ("" for the root), of
// a query that checkQuery took.
[[nodiscard]] std::string questionName(const Bytes &query);

// The A and AAAA records of an answer's answer section (those of a CNAME's target included), in
// order; whatever cannot be read ends the list there. At most kMaxAnsweredAddresses.
inline constexpr std::size_t kMaxAnsweredAddresses = 32;
[[nodiscard]] std::vector<AnsweredAddress> answeredAddresses(const Bytes &answer);

} // namespace korvel::helper
