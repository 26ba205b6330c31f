#include "platform/memory_release.h"

#include <malloc.h>

namespace korvel {

bool releaseFreedMemory()
{
    // Every arena's free pages, not only the top of the heap: a picture freed in the middle of the
    // heap (the splash's frames) stays resident otherwise. About a quarter of a millisecond here.
    ::malloc_trim(0);
    return true;
}

} // namespace korvel
