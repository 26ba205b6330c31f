#pragma once

namespace korvel {

// Counts the core starts and stops still running, also of controllers already gone: the engine
// waits for none before the process ends. Built once by the services and shared with each
// controller, so a stop begun as the page goes is still counted.
class CoreOperations
{
public:
    void begin() { ++m_running; }
    void end() { --m_running; }
    [[nodiscard]] int running() const { return m_running; }

private:
    int m_running = 0;
};

} // namespace korvel
