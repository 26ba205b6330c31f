#include "netconfig.h"

#include "udp_routing.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace korvel::helper {

namespace {

// Never intercepted: private, shared, link-local and multicast ranges.
constexpr const char *kLan4 = "10.0.0.0/8, 100.64.0.0/10, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, "
                              "224.0.0.0/4, 255.255.255.255";
constexpr const char *kLan6 = "fc00::/7, fe80::/10, ff00::/8";

void writeListedSets(std::ostringstream &out, const SplitLists &lists)
{
    for (const bool v6 : {false, true}) {
        const char *type = v6 ? "ipv6_addr" : "ipv4_addr";
        std::string elements;
        for (const Network &network : lists.networks) {
            if (network.address.v6 == v6)
                elements += (elements.empty() ? "" : ", ") + network.address.text + "/" + std::to_string(network.prefix);
        }
        out << "  set listed_net" << (v6 ? "6" : "4") << " { type " << type << "; flags interval; auto-merge;";
        if (!elements.empty())
            out << " elements = { " << elements << " };";
        out << " }\n";
        out << "  set " << (v6 ? kListedName6 : kListedName4) << " { type " << type << "; flags dynamic, timeout; size "
            << kMaxListedAddresses << "; }\n";
    }
}

void writeSets(std::ostringstream &out, const UpRequest &request)
{
    out << "  set lan4 { type ipv4_addr; flags interval; elements = { " << kLan4 << " } }\n";
    out << "  set lan6 { type ipv6_addr; flags interval; elements = { " << kLan6 << " } }\n";
    for (const bool v6 : {false, true}) {
        out << "  set bypass" << (v6 ? "6" : "4") << " { type " << (v6 ? "ipv6_addr" : "ipv4_addr")
            << " . inet_service;";
        std::string elements;
        for (const Endpoint &endpoint : request.bypass) {
            if (endpoint.address.v6 != v6)
                continue;
            elements += (elements.empty() ? "" : ", ") + endpoint.address.text + " . " + std::to_string(endpoint.port);
        }
        if (!elements.empty())
            out << " elements = { " << elements << " };";
        out << " }\n";
    }
    if (!request.lists.empty())
        writeListedSets(out, request.lists);
}

// What the lists send direct: members of the listed sets, or (split=tunnel) everything else.
void writeListed(std::ostringstream &out, const SplitLists &lists, const char *verdict)
{
    if (lists.empty())
        return;
    if (lists.split == SplitLists::Split::direct) {
        out << "    ip daddr @listed_net4 " << verdict << "\n    ip daddr @" << kListedName4 << " " << verdict << "\n";
        out << "    ip6 daddr @listed_net6 " << verdict << "\n    ip6 daddr @" << kListedName6 << " " << verdict << "\n";
    } else {
        out << "    ip daddr != @listed_net4 ip daddr != @" << kListedName4 << " " << verdict << "\n";
        out << "    ip6 daddr != @listed_net6 ip6 daddr != @" << kListedName6 << " " << verdict << "\n";
    }
}

constexpr std::size_t kTimeoutCount = sizeof kListedTimeouts / sizeof kListedTimeouts[0];

// The relay's datagrams that fill the listed sets: its user, the fill ports.
std::string fillMatch(uid_t relayUser)
{
    return "meta skuid " + std::to_string(relayUser) + " udp dport " + std::to_string(kFillPortBase) + "-"
           + std::to_string(kFillPortBase + kTimeoutCount - 1);
}

// The chain that turns the relay's fill datagrams into set updates; verdict: drop in the last table
// that sees them, accept before another one does.
void writeFillChain(std::ostringstream &out, const char *verdict)
{
    out << "  chain fill_listed {\n";
    for (std::size_t i = 0; i < kTimeoutCount; ++i) {
        for (const bool v6 : {false, true}) {
            out << "    meta nfproto " << (v6 ? "ipv6" : "ipv4") << " udp dport " << kFillPortBase + i
                << " update @" << (v6 ? kListedName6 : kListedName4) << " { " << (v6 ? "ip6" : "ip") << " daddr timeout "
                << kListedTimeouts[i] << "s } " << verdict << "\n";
        }
    }
    out << "  }\n";
}

bool fillsNames(const UpRequest &request)
{
    return !request.lists.domains.empty();
}

// The relay's own look-ups of listed names at the network's resolver: its user, that address, port 53.
void writeDirectLookups(std::ostringstream &out, const DirectLookups &lookups, const char *verdict)
{
    if (!lookups.resolver)
        return;
    out << "    meta skuid " << lookups.relayUser << (lookups.resolver->v6 ? " ip6" : " ip") << " daddr "
        << lookups.resolver->text << " udp dport 53 " << verdict << "\n";
}

// The requesting user's TCP connections to a bypass endpoint: nobody else's, no other port or
// protocol, so a server's address shared with other sites (a CDN's) opens nothing more.
void writeBypass(std::ostringstream &out, const char *verdict, uid_t user)
{
    out << "    meta skuid " << user << " ip daddr . tcp dport @bypass4 " << verdict << "\n";
    out << "    meta skuid " << user << " ip6 daddr . tcp dport @bypass6 " << verdict << "\n";
}

// Rules that let a packet go its own way: local destinations (loopback, and whatever the nat chain
// redirected there), answers of connections made to this machine, the LAN and the bypass addresses.
void writeLeftAlone(std::ostringstream &out, const char *verdict, bool refuseLookups, uid_t user,
                    const DirectLookups &lookups)
{
    out << "    fib daddr type local " << verdict << "\n";
    out << "    ct direction reply " << verdict << "\n";
    writeDirectLookups(out, lookups, verdict);
    // Name look-ups never reach a resolver outside this machine, not even one on the LAN.
    if (refuseLookups)
        out << "    meta l4proto { tcp, udp } th dport 53 reject\n";
    // UDP the interception marked for the relay: routed to loopback (the guard below holds it
    // back if the route is missing).
    out << "    meta mark " << kUdpMark << " meta l4proto udp " << verdict << "\n";
    out << "    ip daddr @lan4 " << verdict << "\n";
    out << "    ip6 daddr @lan6 " << verdict << "\n";
    writeBypass(out, verdict, user);
}

// Marked UDP leaves only to loopback, where the relay takes it: without our policy rule (removed
// behind our back, or a program that set our mark itself) it is dropped, never sent directly.
void writeMarkGuard(std::ostringstream &out)
{
    out << "  chain guard_postrouting {\n    type filter hook postrouting priority filter; policy accept;\n";
    out << "    meta mark " << kUdpMark << " oif != \"lo\" drop\n  }\n";
}

// UDP other than look-ups and QUIC, of this machine's own programs to the outside: marked in the
// route hook, so our policy rule sends it to loopback, where TPROXY hands it to the relay with its
// destination kept. Left alone like the TCP: local addresses, answers, the LAN, what the lists send
// direct; QUIC (port 443) is refused by the filter chain, so browsers fall back to TCP at once.
void writeUdpInterception(std::ostringstream &out, const UpRequest &request, const Ports &ports)
{
    const bool v6 = ports.forward6 != 0;
    out << "  chain udp_mark {\n    type route hook output priority mangle; policy accept;\n";
    out << "    meta l4proto != udp return\n    udp dport { 53, 443 } return\n";
    // A mark of someone else's (a program's SO_MARK) is left as it is: such UDP is refused as before.
    out << "    meta mark != 0 return\n";
    out << "    fib daddr type local return\n    ct direction reply return\n";
    out << "    ip daddr @lan4 return\n    ip6 daddr @lan6 return\n";
    if (!v6)
        out << "    meta nfproto ipv6 return\n";
    writeListed(out, request.lists, "return");
    out << "    meta mark set " << kUdpMark << "\n  }\n";
    out << "  chain udp_tproxy {\n    type filter hook prerouting priority mangle; policy accept;\n";
    out << "    iif \"lo\" meta mark " << kUdpMark << " meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:" << ports.udp
        << " accept\n";
    if (v6)
        out << "    iif \"lo\" meta mark " << kUdpMark << " meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:"
            << ports.udp << " accept\n";
    // TPROXY only hands the datagram over; what it could not hand over (the relay's socket gone) is
    // never delivered to another socket of this machine instead.
    out << "    iif \"lo\" meta mark " << kUdpMark << " meta l4proto udp drop\n  }\n";
}

std::string replaceTable(const char *table)
{
    // Declaring first makes the delete succeed when the table is not there yet.
    return std::string("table inet ") + table + " {}\ndelete table inet " + table + "\n";
}

// Look-ups of listed names go to the network's resolver only where the lists send those names direct.
DirectLookups lookupsFor(const UpRequest &request, const DirectLookups &lookups)
{
    if (request.lists.split != SplitLists::Split::direct || request.lists.domains.empty())
        return {};
    return lookups;
}

} // namespace

std::string interceptionRules(const UpRequest &request, const Ports &ports, uid_t user, CorePorts core,
                              const DirectLookups &given)
{
    const DirectLookups lookups = lookupsFor(request, given);
    std::ostringstream out;
    out << replaceTable(kTable);
    out << "table inet " << kTable << " {\n";
    writeSets(out, request);
    // The block, when there is one, sees the fill datagrams after this table and drops them.
    if (fillsNames(request))
        writeFillChain(out, request.killSwitch ? "accept" : "drop");
    // New connections of this machine's own programs are redirected to loopback: IPv4 TCP straight
    // into the user's core (which reads the original destination), IPv6 TCP to the helper's
    // forwarder, look-ups to the resolver chosen for the tunnel. Forwarded traffic never passes here.
    const bool v6 = ports.forward6 != 0;
    out << "  chain redirect_output {\n    type nat hook output priority -100; policy accept;\n";
    out << "    ip daddr 127.0.0.0/8 return\n    ip6 daddr ::1 return\n";
    // The relay's fill datagrams are for the filter chains, never redirected.
    if (fillsNames(request))
        out << "    " << fillMatch(given.relayUser) << " return\n";
    writeDirectLookups(out, lookups, "return");
    // Before the LAN is left alone: a resolver on the LAN is not asked directly either.
    out << "    meta nfproto ipv4 udp dport 53 dnat ip to 127.0.0.1:" << ports.dnsUdp << "\n";
    const bool served = core == CorePorts::served;
    if (served)
        out << "    meta nfproto ipv4 tcp dport 53 redirect to :" << request.lookupPort << "\n";
    if (v6) {
        out << "    meta nfproto ipv6 udp dport 53 dnat ip6 to [::1]:" << ports.dnsUdp << "\n";
        out << "    meta nfproto ipv6 tcp dport 53 redirect to :" << ports.forward6 << "\n";
    }
    out << "    fib daddr type local return\n";
    out << "    ip daddr @lan4 return\n    ip6 daddr @lan6 return\n";
    writeBypass(out, "return", user);
    // After the look-ups (a listed name's look-up is the relay's to send on) and before every
    // interception of TCP or UDP: what goes direct never reaches the tunnel, nor comes back to it.
    writeListed(out, request.lists, "return");
    if (served)
        out << "    meta nfproto ipv4 meta l4proto tcp redirect to :" << request.redirectPort << "\n";
    if (v6)
        out << "    meta nfproto ipv6 meta l4proto tcp redirect to :" << ports.forward6 << "\n";
    out << "  }\n";
    writeUdpInterception(out, request, ports);
    writeMarkGuard(out);
    // What the tunnel cannot carry (QUIC, ICMP, ...) is refused, never sent directly; so are packets
    // of connections older than the interception, which the nat chain never saw.
    out << "  chain refuse_output {\n    type filter hook output priority filter; policy accept;\n";
    // A look-up the nat chain did not redirect (while the core's ports are refused, or over IPv6
    // without the forwarder) goes to no resolver directly, not even one on the LAN.
    // First: a fill datagram never leaves, whatever its address (the LAN's, this machine's).
    if (fillsNames(request))
        out << "    " << fillMatch(given.relayUser) << " jump fill_listed\n";
    writeLeftAlone(out, "accept", true, user, lookups);
    writeListed(out, request.lists, "accept");
    out << "    meta l4proto tcp reject with tcp reset\n    meta l4proto udp reject\n    reject\n  }\n}\n";
    return out.str();
}

std::string blockRules(const UpRequest &request, uid_t user, const DirectLookups &given)
{
    const DirectLookups lookups = lookupsFor(request, given);
    std::ostringstream out;
    out << replaceTable(kBlockTable);
    out << "table inet " << kBlockTable << " {\n";
    writeSets(out, request);
    if (fillsNames(request))
        writeFillChain(out, "drop");
    // Only what the interception redirected, loopback, the LAN, answers and the requesting user's
    // way back to the VPN server (and the service) leave this machine.
    out << "  chain block_output {\n    type filter hook output priority filter + 10; policy accept;\n";
    // First: a fill datagram never leaves, whatever its address (the LAN's, this machine's).
    if (fillsNames(request))
        out << "    " << fillMatch(given.relayUser) << " jump fill_listed\n";
    writeLeftAlone(out, "accept", true, user, lookups);
    writeListed(out, request.lists, "accept");
    out << "    meta l4proto tcp reject with tcp reset\n    reject\n  }\n";
    writeMarkGuard(out);
    out << "}\n";
    return out.str();
}

uint16_t fillPortFor(uint32_t ttl)
{
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < kTimeoutCount; ++i) {
        if (kListedTimeouts[i] <= ttl)
            chosen = i;
    }
    return uint16_t(kFillPortBase + chosen);
}

Ports portsInListing(const std::string &listing)
{
    // As nft lists the rules interceptionRules wrote.
    const auto portAfter = [&listing](const std::string &marker) -> uint16_t {
        const std::size_t at = listing.find(marker);
        if (at == std::string::npos)
            return 0;
        unsigned long port = 0;
        try {
            port = std::stoul(listing.substr(at + marker.size(), 5));
        } catch (const std::exception &) {
            return 0;
        }
        return port <= 65535 ? uint16_t(port) : 0;
    };
    return {portAfter("dnat ip to 127.0.0.1:"), portAfter("meta nfproto ipv6 tcp dport 53 redirect to :")};
}

std::string deleteTableRules(const char *table)
{
    return replaceTable(table);
}

} // namespace korvel::helper
