#include "dns_pending.h"

namespace korvel::helper {

PendingQuestions::PendingQuestions(std::size_t perSource, std::size_t total)
    : m_perSource(perSource)
    , m_total(total)
{
}

uint16_t PendingQuestions::add(Question question)
{
    const auto own = m_bySource.find(question.source);
    if (own != m_bySource.end() && own->second.size() >= m_perSource)
        remove(m_byId.find(m_byAge.at(*own->second.begin())));
    if (m_byId.size() >= m_total)
        remove(m_byId.find(m_byAge.begin()->second));
    while (m_byId.count(m_nextId))
        ++m_nextId;
    const uint16_t id = m_nextId++;
    if (question.query.size() >= 2) {
        question.query[0] = static_cast<unsigned char>(id >> 8);
        question.query[1] = static_cast<unsigned char>(id & 0xff);
    }
    const uint64_t order = m_nextOrder++;
    m_bySource[question.source].insert(order);
    m_byAge.emplace(order, id);
    m_byId.emplace(id, Entry{std::move(question), order});
    return id;
}

std::optional<Question> PendingQuestions::take(uint16_t id)
{
    const auto found = m_byId.find(id);
    if (found == m_byId.end())
        return std::nullopt;
    // Out of the indexes first: they are found by the question's source.
    Question question = found->second.question;
    remove(found);
    return question;
}

Question *PendingQuestions::find(uint16_t id)
{
    const auto found = m_byId.find(id);
    return found == m_byId.end() ? nullptr : &found->second.question;
}

void PendingQuestions::expire(Clock::time_point now)
{
    // Every question waits as long as the others: the oldest ones expire first.
    while (!m_byAge.empty()) {
        const auto oldest = m_byId.find(m_byAge.begin()->second);
        if (oldest->second.question.deadline > now)
            break;
        remove(oldest);
    }
}

std::size_t PendingQuestions::countFrom(const std::string &source) const
{
    const auto found = m_bySource.find(source);
    return found == m_bySource.end() ? 0 : found->second.size();
}

void PendingQuestions::remove(std::map<uint16_t, Entry>::iterator found)
{
    const auto source = m_bySource.find(found->second.question.source);
    source->second.erase(found->second.order);
    if (source->second.empty())
        m_bySource.erase(source);
    m_byAge.erase(found->second.order);
    m_byId.erase(found);
}

} // namespace korvel::helper
