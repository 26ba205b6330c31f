#pragma once

#include <QObject>
#include <QTimer>

#include <coroutine>
#include <deque>
#include <utility>

namespace korvel::tunnel {

// First-come first-served gate for coroutines on one event loop: the holder runs alone, later
// arrivals wait their turn. Used so a stop never interleaves with the commands of a start.
class AsyncGate
{
public:
    // Releases the gate when it goes out of scope, also when an exception passes through.
    class Lock
    {
    public:
        explicit Lock(AsyncGate *gate) : m_gate(gate) {}
        Lock(Lock &&other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)) {}
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;
        Lock &operator=(Lock &&) = delete;
        ~Lock()
        {
            if (m_gate)
                m_gate->release();
        }

    private:
        AsyncGate *m_gate;
    };

    struct Awaiter
    {
        AsyncGate *gate;
        bool await_ready() noexcept
        {
            if (gate->m_busy)
                return false;
            gate->m_busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { gate->m_waiters.push_back(waiter); }
        Lock await_resume() noexcept { return Lock(gate); }
    };

    // co_await it; keep the returned Lock for as long as the work must run alone.
    [[nodiscard]] Awaiter acquire() { return Awaiter{this}; }
    [[nodiscard]] bool isBusy() const { return m_busy; }

private:
    void release()
    {
        if (m_waiters.empty()) {
            m_busy = false;
            return;
        }
        // The gate stays taken and passes to the next waiter, resumed from the event loop so a
        // release never runs the next holder's code inside the releasing one.
        const auto next = m_waiters.front();
        m_waiters.pop_front();
        QTimer::singleShot(0, &m_context, [next] { next.resume(); });
    }

    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiters;
    QObject m_context;
};

} // namespace korvel::tunnel
