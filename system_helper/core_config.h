#pragma once

// The privileged core's configuration, built here alone from validated numbers and addresses.

#include "netconfig.h"
#include "request.h"

#include <string>

namespace korvel::helper {

// v2ray: transparent TCP inbounds on loopback (destination kept, names sniffed from HTTP and TLS),
// a TCP inbound for name look-ups fixed on the chosen resolver, one SOCKS outbound to the user's
// core. withIpv6 adds the [::1] listeners. No log: destinations are the user's business.
[[nodiscard]] std::string coreConfiguration(const UpRequest &request, const Ports &ports, bool withIpv6);

} // namespace korvel::helper
