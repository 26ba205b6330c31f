#include "korvel/tunnel/convert_mobile_to_desktop.h"

#include "korvel/tunnel/errors.h"
#include "korvel/tunnel/vless_link_parser.h"

#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;
using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace korvel::tunnel {

namespace {

// Errors name the missing step only: the document holds the user id, which must not be logged.
[[noreturn]] void missingStep(const char *step)
{
    throw TunnelError(u"The link configuration has no %1 in its outbound."_s.arg(QLatin1StringView(step)));
}

const json &member(const json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        missingStep(key);
    return object.at(key);
}

const json &firstElement(const json &array, const char *key)
{
    if (!array.is_array() || array.empty())
        missingStep(key);
    return array.front();
}

ordered_json memberOrNull(const json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return nullptr;
    return ordered_json::parse(object.at(key).dump());
}

// Names are sniffed from HTTP and TLS, so the server resolves them on its side as in the proxy mode.
ordered_json sniffing()
{
    return {{"enabled", true}, {"destOverride", {"http", "tls"}}};
}

void addInterceptionInbounds(ordered_json &inbounds, const InterceptionInbounds &interception)
{
    // Connections that arrive by address (from the privileged side's IPv6 forwarder) keep names too.
    inbounds.front()["sniffing"] = sniffing();
    // The privileged side's UDP relay hands each flow over as a UDP association of its own; the
    // datagrams come from and go to 127.0.0.1 on the same port. Only in this mode: the proxy mode's
    // configuration stays as it was.
    inbounds.front()["settings"] = {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}};
    inbounds.push_back({{"protocol", "dokodemo-door"},
                        {"tag", "redirect-in"},
                        {"listen", "127.0.0.1"},
                        {"port", interception.redirectPort},
                        {"settings", {{"network", "tcp"}, {"followRedirect", true}}},
                        {"sniffing", sniffing()}});
    inbounds.push_back({{"protocol", "dokodemo-door"},
                        {"tag", "lookup-in"},
                        {"listen", "127.0.0.1"},
                        {"port", interception.lookupPort},
                        {"settings", {{"address", interception.dns.toStdString()}, {"port", 53}, {"network", "tcp"}}}});
}

} // namespace

QString convertMobileToDesktop(const QString &fullConfiguration, const QString &connectAddress,
                               const std::optional<InterceptionInbounds> &interception)
{
    const json input = json::parse(fullConfiguration.toStdString(), nullptr, false);
    if (input.is_discarded() || !input.is_object())
        throw TunnelError(u"The link configuration is not a JSON object."_s);

    const json &outbound = firstElement(member(input, "outbounds"), "outbounds");
    const json &server = firstElement(member(member(outbound, "settings"), "vnext"), "vnext");
    const json &user = firstElement(member(server, "users"), "users");

    const ordered_json address = memberOrNull(server, "address");
    const ordered_json port = memberOrNull(server, "port");
    const ordered_json id = memberOrNull(user, "id");

    ordered_json config = ordered_json::object();
    config["log"] = ordered_json::object();
    config["dns"] = {{"servers",
                      ordered_json::array({{{"tag", "dns-google"}, {"address", "udp://8.8.8.8"}},
                                           {{"tag", "dns-google-alt"}, {"address", "udp://8.8.4.4"}}})}};
    config["inbounds"] = ordered_json::array({{{"protocol", "socks"},
                                               {"tag", "socks-in"},
                                               {"listen", "127.0.0.1"},
                                               {"port", 10807},
                                               {"detourTo", "socks-out"}}});
    if (interception)
        addInterceptionInbounds(config["inbounds"], *interception);

    ordered_json vnext = ordered_json::object();
    vnext["address"] = connectAddress.isEmpty() ? address : ordered_json(connectAddress.toStdString());
    vnext["port"] = port;
    ordered_json userOut = ordered_json::object();
    userOut["id"] = id;
    userOut["encryption"] = "none";
    vnext["users"] = ordered_json::array({userOut});

    ordered_json tls = ordered_json::object();
    tls["serverName"] = address;
    // The service's servers are reached by bare address, so their certificates cannot match a name.
    tls["allowInsecure"] = true;

    ordered_json outboundOut = ordered_json::object();
    outboundOut["protocol"] = "vless";
    outboundOut["tag"] = "socks-out";
    outboundOut["settings"] = {{"vnext", ordered_json::array({vnext})}};
    outboundOut["streamSettings"] = {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}};
    config["outbounds"] = ordered_json::array({outboundOut});

    return QString::fromStdString(config.dump());
}

QString buildCoreConfiguration(const QString &accessLink, const QString &serverAddress, const QString &connectAddress,
                               const std::optional<InterceptionInbounds> &interception)
{
    QString link = accessLink;
    link.replace(u"ip_server"_s, serverAddress);
    return convertMobileToDesktop(VlessLink::parse(link).fullConfiguration(), connectAddress, interception);
}

} // namespace korvel::tunnel
