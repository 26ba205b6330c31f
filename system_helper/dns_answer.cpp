#include "dns_answer.h"

#include <cstring>

namespace korvel::helper {

namespace {

uint16_t read16(const Bytes &message, std::size_t at)
{
    return uint16_t(message[at] << 8 | message[at + 1]);
}

// Past a name at `at` (labels, ending with the root or a compression pointer); 0 when it runs out.
std::size_t skipName(const Bytes &message, std::size_t at)
{
    while (at < message.size()) {
        const unsigned char length = message[at];
        if ((length & 0xc0) == 0xc0)
            return at + 2 <= message.size() ? at + 2 : 0;
        if (length & 0xc0)
            return 0;
        at += 1 + length;
        if (length == 0)
            return at <= message.size() ? at : 0;
    }
    return 0;
}

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;

} // namespace

std::string questionName(const Bytes &query)
{
    std::string name;
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0 && query[at] <= 63) {
        const std::size_t length = query[at];
        if (at + 1 + length > query.size())
            break;
        if (!name.empty())
            name += '.';
        for (std::size_t i = 0; i < length; ++i) {
            const char c = char(query[at + 1 + i]);
            name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
        at += 1 + length;
    }
    return name;
}

std::vector<AnsweredAddress> answeredAddresses(const Bytes &answer)
{
    std::vector<AnsweredAddress> addresses;
    if (answer.size() < 12 || (answer[3] & 0x0f) != 0)
        return addresses;
    const uint16_t questions = read16(answer, 4);
    const uint16_t records = read16(answer, 6);
    std::size_t at = 12;
    for (uint16_t i = 0; i < questions; ++i) {
        at = skipName(answer, at);
        if (!at || at + 4 > answer.size())
            return addresses;
        at += 4;
    }
    for (uint16_t i = 0; i < records && addresses.size() < kMaxAnsweredAddresses; ++i) {
        at = skipName(answer, at);
        if (!at || at + 10 > answer.size())
            return addresses;
        const uint16_t type = read16(answer, at);
        const uint16_t klass = read16(answer, at + 2);
        const uint32_t ttl = uint32_t(read16(answer, at + 4)) << 16 | read16(answer, at + 6);
        const std::size_t length = read16(answer, at + 8);
        at += 10;
        if (at + length > answer.size())
            return addresses;
        if (klass == kClassIn && ((type == kTypeA && length == 4) || (type == kTypeAaaa && length == 16))) {
            AnsweredAddress address;
            address.v6 = type == kTypeAaaa;
            address.ttl = ttl;
            std::memcpy(address.bytes, answer.data() + at, length);
            addresses.push_back(address);
        }
        at += length;
    }
    return addresses;
}

} // namespace korvel::helper
