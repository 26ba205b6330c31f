/*
 * Derives the connection cap from a descriptor limit; applyDescriptorLimit first sets the
 * process's own limit and falls back to the old one if that fails.
 */
#include "forwarder_limits.h"

#include <algorithm>

namespace korvel::helper {

ForwarderLimits limitsFor(rlim_t descriptors)
{
    ForwarderLimits limits;
    // rlim_t is unsigned: without the test, 10 would wrap. 1024 leaves 1008, so 168 connections.
    const rlim_t usable = descriptors > rlim_t(kSpareDescriptors) ? descriptors - rlim_t(kSpareDescriptors) : 0;
    limits.maxConnections = int(std::min<rlim_t>(usable, kWantedDescriptors) / kDescriptorsPerConnection);
    return limits;
}

ForwarderLimits applyDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return limitsFor(1024);
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kWantedDescriptors : std::min(limit.rlim_max, kWantedDescriptors);
    rlimit granted{wanted, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &granted) != 0)
        return limitsFor(limit.rlim_cur);
    return limitsFor(wanted);
}

} // namespace korvel::helper
