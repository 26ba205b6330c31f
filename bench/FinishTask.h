#pragma once

// A coroutine driven to its end on a local event loop, for the benchmarks: the loop wakes for the
// task's own events and stops the moment it ends. QTest::qWaitFor (and the tests' runToCompletion
// built on it) sleeps 10 ms between its looks, which puts up to 10 ms of chance into a figure.

#include <QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

namespace korvel::bench {

// Drives a task to its end on a local event loop; rethrows its failure.
template<typename T>
T finish(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    auto driver = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                value = true;
            } else {
                value = co_await t;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = driver(std::move(task));
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

} // namespace korvel::bench
