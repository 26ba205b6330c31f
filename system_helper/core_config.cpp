/*
 * Builds the v2ray JSON text as one tree: an inbound pair per IP family, then a single outbound.
 * With no routing section, everything accepted leaves through that outbound, the SOCKS server on
 * loopback.
 */
#include "core_config.h"

#include <nlohmann/json.hpp>

namespace korvel::helper {

using nlohmann::ordered_json;

namespace {

// followRedirect takes the target from the intercepted connection, so no address is set here;
// destOverride then replaces it with the name sniffed from HTTP or TLS.
ordered_json transparentInbound(const char *tag, const char *listen, uint16_t port)
{
    return {{"tag", tag},
            {"listen", listen},
            {"port", port},
            {"protocol", "dokodemo-door"},
            {"settings", {{"network", "tcp"}, {"followRedirect", true}}},
            {"streamSettings", {{"sockopt", {{"tproxy", "tproxy"}}}}},
            {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}}}};
}

// Without followRedirect, the asker's original destination is ignored: a look-up sent to any
// server reaches dns.text on port 53.
ordered_json dnsInbound(const char *tag, const char *listen, uint16_t port, const Address &dns)
{
    return {{"tag", tag},
            {"listen", listen},
            {"port", port},
            {"protocol", "dokodemo-door"},
            {"settings", {{"address", dns.text}, {"port", 53}, {"network", "tcp"}}},
            {"streamSettings", {{"sockopt", {{"tproxy", "tproxy"}}}}}};
}

} // namespace

std::string coreConfiguration(const UpRequest &request, const Ports &ports, bool withIpv6)
{
    ordered_json inbounds = ordered_json::array();
    inbounds.push_back(transparentInbound("transparent4", "127.0.0.1", ports.transparent));
    inbounds.push_back(dnsInbound("dns4", "127.0.0.1", ports.dnsTcp, request.dns));
    // The IPv6 pair reuses the same ports, since only the listen address differs.
    if (withIpv6) {
        inbounds.push_back(transparentInbound("transparent6", "::1", ports.transparent));
        inbounds.push_back(dnsInbound("dns6", "::1", ports.dnsTcp, request.dns));
    }
    // "servers" must be an array, hence the extra braces around its one object.
    const ordered_json outbound = {
        {"tag", "user-core"},
        {"protocol", "socks"},
        {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", request.socksPort}}}}}},
        {"streamSettings", {{"sockopt", {{"mark", kCoreMark}}}}}};
    const ordered_json config = {{"log", {{"loglevel", "none"}, {"access", "none"}}},
                                 {"inbounds", inbounds},
                                 {"outbounds", {outbound}}};
    return config.dump();
}

} // namespace korvel::helper
