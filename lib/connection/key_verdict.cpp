#include "key_verdict.h"

#include "korvel/engine/Console.h"

#include <QCoroSignal>

#include <exception>

using namespace Qt::StringLiterals;

namespace korvel {

std::shared_ptr<KeyVerdict> KeyVerdict::start(QCoro::Task<bool> check)
{
    auto verdict = std::make_shared<KeyVerdict>();
    // Runs until its first wait here; its frame keeps the verdict until the check answers, also
    // once this task is dropped.
    const QCoro::Task<> running = run(verdict, std::move(check));
    return verdict;
}

QCoro::Task<> KeyVerdict::run(std::shared_ptr<KeyVerdict> verdict, QCoro::Task<bool> check)
{
    Answer answer = Answer::active;
    try {
        const bool active = co_await check;
        answer = active ? Answer::active : Answer::inactive;
    } catch (const std::exception &) {
        // Counted as active, like a service that cannot be reached.
        consoleLine(u"The key check failed; the key is counted as active."_s);
    }
    verdict->settle(answer);
}

QCoro::Task<KeyVerdict::Answer> KeyVerdict::await(std::shared_ptr<KeyVerdict> verdict)
{
    if (!verdict)
        co_return Answer::active;
    if (!verdict->m_answer) {
        KeyVerdict *waited = verdict.get();
        co_await qCoro(waited, &KeyVerdict::settled);
    }
    co_return *verdict->m_answer;
}

void KeyVerdict::withdraw()
{
    settle(Answer::withdrawn);
}

void KeyVerdict::settle(Answer answer)
{
    if (m_answer)
        return;
    m_answer = answer;
    emit settled();
}

} // namespace korvel
