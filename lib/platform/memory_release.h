#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

namespace korvel {

// Memory the allocator holds free after a burst of work (the start-up with its splash, a switch-on or
// a switch-off: pictures, replies, configurations) goes back to the system a moment after the work
// is over, instead of staying in the client's resident memory while it idles.
class MemoryRelease : public QObject
{
    Q_OBJECT
public:
    // Long enough for what follows the work at once (the first fetches through a new tunnel, the
    // next screen's first frames) to be done first.
    static constexpr std::chrono::milliseconds defaultDelay{2000};

    explicit MemoryRelease(QObject *parent = nullptr, std::chrono::milliseconds delay = defaultDelay);

    // One release, `delay` after the last request.
    void releaseSoon();

signals:
    // After each release (tests watch it).
    void released();

private:
    QTimer m_timer;
};

// Hands the memory this process's allocator holds free back to the system; false where the platform
// has no way (chosen in CMake).
bool releaseFreedMemory();

} // namespace korvel
