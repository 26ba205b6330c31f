#pragma once

// The look-up relay's unanswered questions, bounded so that no one asker can crowd out the others:
// each source (an asker's socket) has a quota of its own, and all of them together a higher limit.
// A question beyond either bound makes room by evicting the oldest (of that source, or of all);
// an evicted question is dropped as a lost datagram would be, and its asker asks again.

#include "dns_message.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::helper {

using Clock = std::chrono::steady_clock;

inline constexpr int kAskedDirectly = -2;

struct Question
{
    std::string source; // who asked: the relay's socket and the asker's address and port
    int udp = -1;       // the relay's socket it came to (-1: the relay's own warm-up question)
    sockaddr_storage asker{};
    socklen_t askerLength = 0;
    uint16_t askerId = 0;
    Query checked;
    Bytes query;      // as sent upstream (our id)
    int upstream = -1; // the connection it was sent on (kAskedDirectly: the network's resolver)
    bool listed = false; // a listed name: its answer's addresses go into the listed sets first
    bool resent = false;
    Clock::time_point sentAt;
    Clock::time_point deadline;
};

class PendingQuestions
{
public:
    PendingQuestions(std::size_t perSource, std::size_t total);

    // Takes a question and gives it an id of ours (also written into its query); evicts what it
    // must first.
    uint16_t add(Question question);
    // The question answered by this id, removed; nullopt for an id not (or no longer) pending.
    std::optional<Question> take(uint16_t id);
    // Removes the questions whose deadline has passed (each is given the same wait when added).
    void expire(Clock::time_point now);

    [[nodiscard]] std::size_t size() const { return m_byId.size(); }
    [[nodiscard]] std::size_t countFrom(const std::string &source) const;
    // The pending question with this id, or nullptr.
    [[nodiscard]] Question *find(uint16_t id);
    // Every pending question with its id.
    template<typename Visit>
    void forEach(Visit visit)
    {
        for (auto &[id, entry] : m_byId)
            visit(id, entry.question);
    }

private:
    struct Entry
    {
        Question question;
        uint64_t order = 0;
    };
    void remove(std::map<uint16_t, Entry>::iterator found);

    std::size_t m_perSource;
    std::size_t m_total;
    uint16_t m_nextId = 1;
    uint64_t m_nextOrder = 0;
    std::map<uint16_t, Entry> m_byId;
    std::map<uint64_t, uint16_t> m_byAge;
    std::unordered_map<std::string, std::set<uint64_t>> m_bySource;
};

} // namespace korvel::helper
