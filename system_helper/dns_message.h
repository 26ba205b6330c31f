#pragma once

// The checks the look-up relay makes on what it carries: a program's question is relayed only when
// it is one, and an answer goes back only in a size the asker can take.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvel::helper {

using Bytes = std::vector<unsigned char>;

// Longest question relayed: one name (at most 255 bytes) and an EDNS record with a few options.
inline constexpr std::size_t kMaxQuerySize = 1024;
// What an asker takes without EDNS, and the most an EDNS asker is believed to take.
inline constexpr std::size_t kPlainUdpLimit = 512;
inline constexpr std::size_t kMaxUdpLimit = 65535;

struct Query
{
    std::size_t questionEnd = 0; // the header and the question end here
    std::size_t udpLimit = kPlainUdpLimit;
};

// A standard query with exactly one question (no compression in it), no answer or authority
// records, and at most one additional record, an EDNS OPT record, ending the message exactly;
// nullopt for anything else.
[[nodiscard]] std::optional<Query> checkQuery(const unsigned char *data, std::size_t size);

// True for a message that can be an answer: a whole header with the answer flag.
[[nodiscard]] bool isAnswer(const Bytes &message);

// The answer as it goes back over UDP: whole when it fits the asker's limit, else its header and
// the question of the query with the truncation flag (the asker asks again over TCP).
[[nodiscard]] Bytes fitAnswer(const Bytes &answer, const Bytes &query, const Query &checked);

} // namespace korvel::helper
