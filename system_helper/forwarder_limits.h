#pragma once

// What the IPv6 forwarder may hold: a descriptor limit of its own (RLIMIT_NOFILE, set explicitly
// rather than inherited from whoever ran the helper) and the connection cap that follows from it.

#include <sys/resource.h>

#include <chrono>

namespace korvel::helper {

struct ForwarderLimits
{
    int maxConnections = 0; // beyond it new connections are refused at once
    // A way through the core that does not open in time, and a connection with no byte in either
    // direction for this long, are ended.
    std::chrono::seconds opening{10};
    std::chrono::seconds idle{600};
};

// Descriptors one carried connection holds: its two sockets and a pipe for each direction.
inline constexpr int kDescriptorsPerConnection = 6;
// Kept for the listener, the event loop and the standard streams.
inline constexpr int kSpareDescriptors = 16;
// The most the forwarder asks for, when the hard limit allows it.
inline constexpr rlim_t kWantedDescriptors = 16384;

// The limits for a process that may hold this many descriptors.
[[nodiscard]] ForwarderLimits limitsFor(rlim_t descriptors);
// Raises the soft descriptor limit to kWantedDescriptors (or the hard limit, if lower) and answers
// the limits that follow from what was granted.
ForwarderLimits applyDescriptorLimit();

} // namespace korvel::helper
