#include "korvel/tunnel/core_routing.h"

#include <nlohmann/json.hpp>

namespace korvel::tunnel {

namespace {

using nlohmann::ordered_json;

constexpr auto kDirectTag = "direct";
constexpr auto kTunnelTag = "socks-out"; // the configuration's own outbound
constexpr auto kProxyInbound = "socks-in";

ordered_json textsOf(const QStringList &items, const char *prefix)
{
    ordered_json list = ordered_json::array();
    for (const QString &item : items)
        list.push_back(prefix + item.toStdString());
    return list;
}

ordered_json rule(const char *matchKey, ordered_json match, const char *outbound)
{
    return {{"type", "field"}, {"inboundTag", {kProxyInbound}}, {matchKey, std::move(match)}, {"outboundTag", outbound}};
}

} // namespace

QByteArray coreRoutingSettings(const SplitRouting &routing)
{
    const bool onlyListed = routing.direction == SplitRouting::Direction::onlyListed;
    const char *listed = onlyListed ? kTunnelTag : kDirectTag;
    ordered_json rules = ordered_json::array();
    // "domain:" matches the name and every name below it.
    if (!routing.domains.isEmpty())
        rules.push_back(rule("domain", textsOf(routing.domains, "domain:"), listed));
    if (!routing.networks.isEmpty())
        rules.push_back(rule("ip", textsOf(routing.networks, ""), listed));
    // Whatever no rule names: the tunnel, or direct for "only the list". Said explicitly, so the
    // outbounds' order never decides.
    rules.push_back(rule("network", "tcp,udp", onlyListed ? kDirectTag : kTunnelTag));
    // Names are matched as the program gave them ("AsIs"): nothing is looked up to decide, so no
    // name leaves the machine for a rule's sake.
    const ordered_json settings{
        {"routing", {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}}},
        {"outbounds", ordered_json::array({{{"protocol", "freedom"}, {"tag", kDirectTag}}})}};
    return QByteArray::fromStdString(settings.dump());
}

} // namespace korvel::tunnel
