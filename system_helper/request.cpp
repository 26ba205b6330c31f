#include "request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <cstring>
#include <optional>
#include <utility>

namespace korvel::helper {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::optional<uint16_t> parsePort(std::string_view text)
{
    if (text.empty() || text.size() > 5 || text.front() == '0')
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return uint16_t(value);
}

} // namespace

std::optional<Address> usableAddress(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string copy(text);
    char canonical[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        const uint32_t host = ntohl(v4.s_addr);
        if (host == 0 || (host >> 24) == 127 || (host >> 28) == 0xe || host == 0xffffffffu)
            return std::nullopt;
        inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
        return Address{false, canonical};
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_MULTICAST(&v6)
            || IN6_IS_ADDR_V4MAPPED(&v6))
            return std::nullopt;
        inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
        return Address{true, canonical};
    }
    return std::nullopt;
}

namespace {

std::optional<Address> parseAddress(std::string_view text)
{
    return usableAddress(text);
}

// address:port, an IPv6 address in brackets: 198.51.100.7:443, [2001:db8::7]:443.
std::optional<Endpoint> parseEndpoint(std::string_view text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    const auto address = parseAddress(host);
    const auto port = parsePort(text.substr(colon + 1));
    if (!address || !port || address->v6 != bracketed)
        return std::nullopt;
    return Endpoint{*address, *port};
}

// A name as DNS carries it: labels of letters, digits and hyphens (lower case; an internationalized
// name in its "xn--" form), none starting or ending with a hyphen, no trailing dot.
bool isDomainName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxDomainLength)
        return false;
    for (const std::string_view label : split(name, '.')) {
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-')
            return false;
        if (!std::all_of(label.begin(), label.end(),
                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
            return false;
    }
    return true;
}

// address/prefix, canonical: 203.0.113.0/24, 2001:db8::/32, 198.51.100.7/32. No bit set past the
// prefix (that would be a typing slip, not a range) and no zero prefix (that is everything).
std::optional<Network> parseNetwork(std::string_view text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash >= INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string address(text.substr(0, slash));
    const std::string_view prefixText = text.substr(slash + 1);
    if (prefixText.empty() || prefixText.size() > 3 || prefixText.front() == '0'
        || !std::all_of(prefixText.begin(), prefixText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned prefix = unsigned(std::stoul(std::string(prefixText)));
    unsigned char bytes[16] = {};
    const bool v6 = address.find(':') != std::string::npos;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1)
        return std::nullopt;
    const unsigned bits = v6 ? 128 : 32;
    if (prefix > bits)
        return std::nullopt;
    for (unsigned bit = prefix; bit < bits; ++bit) {
        if (bytes[bit / 8] & (0x80 >> (bit % 8)))
            return std::nullopt;
    }
    char canonical[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, canonical, sizeof canonical);
    if (address != canonical)
        return std::nullopt;
    return Network{Address{v6, canonical}, prefix};
}

// "direct-domains a,b,c" and "direct-nets x/n,y/m": one comma-separated list of at least one entry.
Request parseDirect(const std::vector<std::string_view> &words)
{
    if (words.size() != 2)
        return Refusal{std::string(words.front()) + " takes one list"};
    const std::vector<std::string_view> items = split(words[1], ',');
    if (words.front() == "direct-domains") {
        DirectDomains line;
        for (const std::string_view item : items) {
            if (!isDomainName(item))
                return Refusal{"direct-domains holds something that is not a domain name"};
            line.names.emplace_back(item);
        }
        return line;
    }
    DirectNets line;
    for (const std::string_view item : items) {
        const auto network = parseNetwork(item);
        if (!network)
            return Refusal{"direct-nets holds something that is not an address range"};
        line.networks.push_back(*network);
    }
    return line;
}

Request parseUp(const std::vector<std::string_view> &words)
{
    UpRequest request;
    // The user's core's loopback ports: its SOCKS port, where redirected connections arrive, and
    // where look-ups go on to the chosen resolver.
    const std::pair<std::string_view, uint16_t *> ports[] = {
        {"socks", &request.socksPort}, {"redirect", &request.redirectPort}, {"lookup", &request.lookupPort}};
    bool seenDns = false, seenBypass = false, seenKillSwitch = false, seenSplit = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const std::size_t equals = word.find('=');
        if (equals == std::string_view::npos)
            return Refusal{"expected key=value"};
        const std::string_view key = word.substr(0, equals);
        const std::string_view value = word.substr(equals + 1);
        const auto named = std::find_if(std::begin(ports), std::end(ports), [key](const auto &p) { return p.first == key; });
        if (named != std::end(ports)) {
            if (*named->second != 0)
                return Refusal{std::string(key) + " given twice"};
            const auto port = parsePort(value);
            if (!port)
                return Refusal{std::string(key) + " is not a port number"};
            *named->second = *port;
        } else if (key == "dns") {
            if (std::exchange(seenDns, true))
                return Refusal{"dns given twice"};
            const auto address = parseAddress(value);
            if (!address)
                return Refusal{"dns is not a usable address"};
            request.dns = *address;
        } else if (key == "bypass") {
            if (std::exchange(seenBypass, true))
                return Refusal{"bypass given twice"};
            // None at all is a request too: with the servers and the service on loopback (the local
            // demo) nothing needs to go around the interception.
            const auto items = value.empty() ? std::vector<std::string_view>{} : split(value, ',');
            if (items.size() > kMaxBypass)
                return Refusal{"too many bypass endpoints"};
            for (const std::string_view item : items) {
                const auto endpoint = parseEndpoint(item);
                if (!endpoint)
                    return Refusal{"bypass holds something that is not a usable address and port"};
                if (std::find(request.bypass.begin(), request.bypass.end(), *endpoint) == request.bypass.end())
                    request.bypass.push_back(*endpoint);
            }
        } else if (key == "killswitch") {
            if (std::exchange(seenKillSwitch, true))
                return Refusal{"killswitch given twice"};
            if (value != "0" && value != "1")
                return Refusal{"killswitch must be 0 or 1"};
            request.killSwitch = value == "1";
        } else if (key == "split") {
            if (std::exchange(seenSplit, true))
                return Refusal{"split given twice"};
            if (value != "direct" && value != "tunnel")
                return Refusal{"split must be direct or tunnel"};
            request.lists.split = value == "direct" ? SplitLists::Split::direct : SplitLists::Split::tunnel;
        } else {
            return Refusal{"unknown key"};
        }
    }
    if (!request.socksPort || !request.redirectPort || !request.lookupPort || !seenDns || !seenBypass)
        return Refusal{"up needs socks, redirect, lookup, dns and bypass"};
    if (request.socksPort == request.redirectPort || request.socksPort == request.lookupPort
        || request.redirectPort == request.lookupPort)
        return Refusal{"socks, redirect and lookup must be different ports"};
    return request;
}

} // namespace

Request parseRequest(std::string_view line)
{
    if (line.size() > kMaxLineLength)
        return Refusal{"line too long"};
    if (!std::all_of(line.begin(), line.end(), [](char c) { return (c >= 0x21 && c <= 0x7e) || c == ' '; }))
        return Refusal{"only printable ASCII is accepted"};
    const auto words = split(line, ' ');
    if (std::any_of(words.begin(), words.end(), [](std::string_view w) { return w.empty(); }))
        return Refusal{"words are separated by one space"};
    if (words.front() == "down") {
        if (words.size() != 1)
            return Refusal{"down takes no arguments"};
        return DownRequest{};
    }
    if (words.front() == "release") {
        if (words.size() != 1)
            return Refusal{"release takes no arguments"};
        return ReleaseRequest{};
    }
    if (words.front() == "up")
        return parseUp(words);
    if (words.front() == "direct-domains" || words.front() == "direct-nets")
        return parseDirect(words);
    return Refusal{"unknown command"};
}

namespace {

// Adds what is not there yet; false once the total would pass max.
template<typename Entry>
bool addNew(std::vector<Entry> &into, const std::vector<Entry> &entries, std::size_t max)
{
    for (const Entry &entry : entries) {
        if (std::find(into.begin(), into.end(), entry) != into.end())
            continue;
        if (into.size() == max)
            return false;
        into.push_back(entry);
    }
    return true;
}

} // namespace

std::optional<Refusal> PendingLists::add(const DirectDomains &line)
{
    if (addNew(m_lists.domains, line.names, kMaxDirectDomains))
        return std::nullopt;
    refuse();
    return Refusal{"too many direct domains"};
}

std::optional<Refusal> PendingLists::add(const DirectNets &line)
{
    if (addNew(m_lists.networks, line.networks, kMaxDirectNets))
        return std::nullopt;
    refuse();
    return Refusal{"too many direct networks"};
}

std::optional<SplitLists> PendingLists::takeInto(SplitLists::Split split)
{
    const bool refused = m_refused;
    SplitLists lists = std::exchange(m_lists, {});
    m_refused = false;
    if (refused)
        return std::nullopt;
    lists.split = split;
    return lists;
}

void PendingLists::clear()
{
    m_lists = {};
    m_refused = false;
}

void PendingLists::refuse()
{
    m_lists = {};
    m_refused = true;
}

std::optional<uid_t> requestingUser(const char *pkexecUid, uid_t realUser)
{
    if (!pkexecUid)
        return realUser;
    const std::string_view text(pkexecUid);
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long long value = std::stoull(std::string(text));
    if (value >= uid_t(-1))
        return std::nullopt;
    return uid_t(value);
}

} // namespace korvel::helper
