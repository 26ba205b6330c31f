// Lines from the client through the root helper's request reader and on into the nftables rules
// it writes: the helper runs as root and the line comes from the user.
#include "netconfig.h"
#include "request.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using namespace korvel::helper;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// An address that reaches the rules is the canonical form inet_pton/inet_ntop gave: nothing that
// could end an nft statement or start another.
bool isAddressText(const std::string &text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':'))
            return false;
    }
    return true;
}

// The line the client would send for this request, read back the same.
std::string lineOf(const UpRequest &up)
{
    std::string line = "up socks=" + std::to_string(up.socksPort) + " redirect=" + std::to_string(up.redirectPort)
                       + " lookup=" + std::to_string(up.lookupPort) + " dns=" + up.dns.text + " bypass=";
    for (std::size_t i = 0; i < up.bypass.size(); ++i) {
        const Endpoint &endpoint = up.bypass[i];
        line += (i ? "," : "") + (endpoint.address.v6 ? "[" + endpoint.address.text + "]" : endpoint.address.text)
                + ":" + std::to_string(endpoint.port);
    }
    return line + " killswitch=" + (up.killSwitch ? "1" : "0")
           + (up.lists.split == SplitLists::Split::tunnel ? " split=tunnel" : "");
}

void checkUp(const UpRequest &up)
{
    require(up.socksPort && up.redirectPort && up.lookupPort);
    require(up.socksPort != up.redirectPort && up.socksPort != up.lookupPort && up.redirectPort != up.lookupPort);
    require(isAddressText(up.dns.text));
    require(!up.bypass.empty() && up.bypass.size() <= kMaxBypass);
    for (const Endpoint &endpoint : up.bypass)
        require(isAddressText(endpoint.address.text) && endpoint.port != 0);
    const Request again = parseRequest(lineOf(up));
    const auto *same = std::get_if<UpRequest>(&again);
    require(same && *same == up);
    // Addresses and ports change words on a line, never the shape: as many lines as the rules of any
    // other request, braces balanced, so nothing breaks out of a set or a rule.
    UpRequest reference;
    reference.socksPort = 1;
    reference.redirectPort = 2;
    reference.lookupPort = 3;
    reference.dns = Address{false, "192.0.2.53"};
    reference.bypass = {Endpoint{Address{false, "198.51.100.7"}, 443}};
    const auto shape = [](const std::string &rules) {
        const bool balanced = std::count(rules.begin(), rules.end(), '{') == std::count(rules.begin(), rules.end(), '}');
        return balanced ? std::count(rules.begin(), rules.end(), '\n') : -1;
    };
    const Ports ports{5353, 5354};
    for (const CorePorts core : {CorePorts::refused, CorePorts::served})
        require(shape(interceptionRules(up, ports, 1000, core)) == shape(interceptionRules(reference, ports, 1000, core)));
    require(shape(blockRules(up, 1000)) == shape(blockRules(reference, 1000)));
}

// A name that reaches the rules and the relay: LDH labels, lower case.
bool isNameText(const std::string &text)
{
    return !text.empty() && text.size() <= kMaxDomainLength && text.front() != '.' && text.back() != '.'
           && text.find("..") == std::string::npos
           && std::all_of(text.begin(), text.end(), [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
              });
}

// The lists change the elements of the listed sets and nothing else: with one entry or another,
// the rules have the same shape.
void checkLists(const std::vector<std::string> &names, const std::vector<Network> &networks)
{
    for (const std::string &name : names)
        require(isNameText(name));
    for (const Network &network : networks)
        require(isAddressText(network.address.text) && network.prefix >= 1 && network.prefix <= (network.address.v6 ? 128 : 32));
    UpRequest up;
    up.socksPort = 1;
    up.redirectPort = 2;
    up.lookupPort = 3;
    up.dns = Address{false, "192.0.2.53"};
    UpRequest reference = up;
    up.lists.domains = names;
    up.lists.networks = networks;
    if (!names.empty())
        reference.lists.domains = {"example"};
    if (!networks.empty())
        reference.lists.networks = {Network{Address{false, "192.0.2.0"}, 24}};
    const auto shape = [](const std::string &rules) {
        const bool balanced = std::count(rules.begin(), rules.end(), '{') == std::count(rules.begin(), rules.end(), '}');
        return balanced ? std::count(rules.begin(), rules.end(), '\n') : -1;
    };
    const Ports ports{5353, 5354};
    const DirectLookups lookups{65533, Address{false, "192.0.2.1"}};
    require(shape(interceptionRules(up, ports, 1000, CorePorts::served, lookups))
            == shape(interceptionRules(reference, ports, 1000, CorePorts::served, lookups)));
    require(shape(blockRules(up, 1000, lookups)) == shape(blockRules(reference, 1000, lookups)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    const Request request = parseRequest(line);
    if (const auto *up = std::get_if<UpRequest>(&request))
        checkUp(*up);
    else if (std::holds_alternative<DownRequest>(request))
        require(line == "down");
    else if (std::holds_alternative<ReleaseRequest>(request))
        require(line == "release");
    else if (const auto *domains = std::get_if<DirectDomains>(&request))
        checkLists(domains->names, {});
    else if (const auto *networks = std::get_if<DirectNets>(&request))
        checkLists({}, networks->networks);
    else
        require(!std::get<Refusal>(request).reason.empty());
    // The same bytes as pkexec's PKEXEC_UID: a user id comes out only of decimal digits.
    const std::string uid(line.substr(0, line.find('\0')));
    if (const auto user = requestingUser(uid.c_str(), 0); user)
        require(!uid.empty() && uid.find_first_not_of("0123456789") == std::string::npos && std::stoull(uid) == *user);
    return 0;
}
