// Datagrams any local program can send to the look-up relay, through its checks and the cut of an
// oversized answer: the relay serves every user of the machine.
#include "dns_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace korvel::helper;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<Query> checked = checkQuery(data, size);
    if (!checked)
        return 0;
    require(size >= 12 && size <= kMaxQuerySize);
    require(checked->questionEnd > 12 && checked->questionEnd <= size);
    require(checked->udpLimit >= kPlainUdpLimit && checked->udpLimit <= kMaxUdpLimit);
    const Bytes query(data, data + size);
    // An answer of every size around the asker's limit: what goes back always fits it.
    for (const std::size_t answerSize : {std::size_t(12), checked->udpLimit, checked->udpLimit + 1, std::size_t(65535)}) {
        Bytes answer(answerSize, 0x5a);
        answer[2] = 0x81;
        const Bytes sent = fitAnswer(answer, query, *checked);
        require(sent.size() <= checked->udpLimit);
        require(sent.size() == answer.size() || (sent[2] & 0x02));
    }
    return 0;
}
