#include "platform/memory_release.h"

#include <malloc/malloc.h>

namespace korvel {

bool releaseFreedMemory()
{
    // Every zone gives back what it can (0: no goal, as much as possible).
    ::malloc_zone_pressure_relief(nullptr, 0);
    return true;
}

} // namespace korvel
