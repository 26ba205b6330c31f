#include "dns_message.h"

#include <algorithm>

namespace korvel::helper {

namespace {

uint16_t read16(const unsigned char *at)
{
    return uint16_t(at[0] << 8 | at[1]);
}

constexpr uint16_t kTypeOpt = 41;

} // namespace

std::optional<Query> checkQuery(const unsigned char *data, std::size_t size)
{
    if (size < 12 || size > kMaxQuerySize)
        return std::nullopt;
    const unsigned char flags = data[2];
    const bool isResponse = flags & 0x80;
    const int opcode = (flags >> 3) & 0x0f;
    if (isResponse || opcode != 0 || read16(data + 4) != 1 || read16(data + 6) != 0 || read16(data + 8) != 0
        || read16(data + 10) > 1)
        return std::nullopt;
    // The name: labels of at most 63 bytes, at most 255 in all, no pointer.
    std::size_t at = 12;
    std::size_t nameLength = 0;
    while (true) {
        if (at >= size)
            return std::nullopt;
        const std::size_t label = data[at];
        if (label > 63)
            return std::nullopt;
        nameLength += label + 1;
        if (nameLength > 255)
            return std::nullopt;
        ++at;
        if (label == 0)
            break;
        at += label;
    }
    if (at + 4 > size)
        return std::nullopt;
    Query query;
    query.questionEnd = at + 4;
    at = query.questionEnd;
    if (read16(data + 10) == 1) {
        // The OPT record: the root name, its type, the asker's UDP size as its class, a TTL, its data.
        if (at + 11 > size || data[at] != 0 || read16(data + at + 1) != kTypeOpt)
            return std::nullopt;
        const std::size_t offered = read16(data + at + 3);
        const std::size_t dataLength = read16(data + at + 9);
        at += 11 + dataLength;
        query.udpLimit = std::clamp(offered, kPlainUdpLimit, kMaxUdpLimit);
    }
    if (at != size)
        return std::nullopt;
    return query;
}

bool isAnswer(const Bytes &message)
{
    return message.size() >= 12 && (message[2] & 0x80);
}

Bytes fitAnswer(const Bytes &answer, const Bytes &query, const Query &checked)
{
    if (answer.size() <= checked.udpLimit)
        return answer;
    Bytes truncated(answer.begin(), answer.begin() + 4);
    truncated[2] |= 0x02; // TC
    const unsigned char counts[] = {0, 1, 0, 0, 0, 0, 0, 0};
    truncated.insert(truncated.end(), std::begin(counts), std::end(counts));
    truncated.insert(truncated.end(), query.begin() + 12, query.begin() + std::ptrdiff_t(checked.questionEnd));
    return truncated;
}

} // namespace korvel::helper
