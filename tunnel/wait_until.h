#pragma once

#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>

namespace korvel::tunnel {

// Lets the event loop run until done() holds or the timeout passes; true when it held.
// Polling on a timer of our own: awaiting a signal with a timeout can resume twice when the
// signal and the timeout arrive together.
template<typename Predicate>
QCoro::Task<bool> waitUntil(Predicate done, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        co_await QCoro::sleepFor(step);
    }
    co_return true;
}

} // namespace korvel::tunnel
