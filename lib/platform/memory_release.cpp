#include "memory_release.h"

namespace korvel {

MemoryRelease::MemoryRelease(QObject *parent, std::chrono::milliseconds delay)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(delay);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        releaseFreedMemory();
        emit released();
    });
}

void MemoryRelease::releaseSoon()
{
    m_timer.start();
}

} // namespace korvel
