#pragma once

// One helper per network namespace: a lock file of root's under /run, held with flock for the
// helper's life. Nobody but root can create or open it, so no other user can hold it.

#include <chrono>

namespace korvel::helper {

class InstanceLock
{
public:
    // Waits (bounded) for the lock; held() says whether it was taken.
    explicit InstanceLock(std::chrono::milliseconds patience);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    [[nodiscard]] bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    char m_path[96] = {};
};

} // namespace korvel::helper
