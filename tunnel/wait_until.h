#pragma once

#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>
#include <type_traits>

namespace korvel::tunnel {

// Lets the event loop run until done() holds or the timeout passes; true when it held.
// Polling on a timer of our own: awaiting a signal with a timeout can resume twice when the
// signal and the timeout arrive together.
//
// The rule for every co_await under GCC 12 (it miscompiles both):
// - An object with a destructor built inside the awaited call (a lambda that copies a shared_ptr,
//   a braced struct, a QString made for the call) can be destroyed twice. Name it as a local first
//   and await the call with names only.
// - A co_await inside an if or while condition that also holds such a temporary can resume into a
//   destroyed frame. Await into a named local, then test it.
// The predicate here must therefore own nothing: capture plain pointers or references to locals
// that outlive the wait.
template<typename Predicate>
QCoro::Task<bool> waitUntil(Predicate done, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    static_assert(std::is_trivially_destructible_v<Predicate>,
                  "waitUntil's predicate must own nothing (see the rule above)");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        co_await QCoro::sleepFor(step);
    }
    co_return true;
}

} // namespace korvel::tunnel
