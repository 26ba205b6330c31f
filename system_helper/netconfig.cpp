#include "netconfig.h"

#include <sstream>
#include <string>

namespace korvel::helper {

namespace {

// Never intercepted: private, shared, link-local and multicast ranges.
constexpr const char *kLan4 = "10.0.0.0/8, 100.64.0.0/10, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, "
                              "224.0.0.0/4, 255.255.255.255";
constexpr const char *kLan6 = "fc00::/7, fe80::/10, ff00::/8";

std::string hex(uint32_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

void writeSets(std::ostringstream &out, const UpRequest &request)
{
    out << "  set lan4 { type ipv4_addr; flags interval; elements = { " << kLan4 << " } }\n";
    out << "  set lan6 { type ipv6_addr; flags interval; elements = { " << kLan6 << " } }\n";
    for (const bool v6 : {false, true}) {
        out << "  set bypass" << (v6 ? "6" : "4") << " { type " << (v6 ? "ipv6_addr" : "ipv4_addr")
            << "; flags interval;";
        std::string elements;
        for (const Address &address : request.bypass) {
            if (address.v6 != v6)
                continue;
            elements += (elements.empty() ? "" : ", ") + address.text;
        }
        if (!elements.empty())
            out << " elements = { " << elements << " };";
        out << " }\n";
    }
}

// Rules that let a packet go its own way: the core's own, answers, local and LAN destinations and
// the bypass addresses.
enum class Dns { intercept, allow, refuse };

void writeLeftAlone(std::ostringstream &out, const char *verdict, Dns dns)
{
    out << "    meta mark " << hex(kCoreMark) << ' ' << verdict << "\n";
    out << "    fib daddr type local " << verdict << "\n";
    out << "    ct direction reply " << verdict << "\n";
    // Name look-ups never reach a resolver outside this machine, not even one on the LAN.
    if (dns == Dns::intercept) {
        out << "    meta l4proto tcp th dport 53 meta mark set " << hex(kInterceptMark) << " return\n";
        out << "    meta l4proto udp th dport 53 return\n";
    } else if (dns == Dns::refuse) {
        out << "    meta l4proto { tcp, udp } th dport 53 reject\n";
    }
    out << "    ip daddr @lan4 " << verdict << "\n";
    out << "    ip6 daddr @lan6 " << verdict << "\n";
    out << "    ip daddr @bypass4 " << verdict << "\n";
    out << "    ip6 daddr @bypass6 " << verdict << "\n";
}

std::string replaceTable(const char *table)
{
    // Declaring first makes the delete succeed when the table is not there yet.
    return std::string("table inet ") + table + " {}\ndelete table inet " + table + "\n";
}

} // namespace

std::string interceptionRules(const UpRequest &request, const Ports &ports)
{
    std::ostringstream out;
    out << replaceTable(kTable);
    out << "table inet " << kTable << " {\n";
    writeSets(out, request);
    // Locally generated TCP is marked; the mark's route sends it to loopback, where the
    // prerouting chain hands it to the privileged core. Forwarded traffic never passes here.
    out << "  chain mark_output {\n    type route hook output priority mangle; policy accept;\n";
    writeLeftAlone(out, "return", Dns::intercept);
    out << "    meta l4proto tcp meta mark set " << hex(kInterceptMark) << "\n  }\n";
    // UDP look-ups go to the relay, which asks through the tunnel over TCP.
    out << "  chain dns_output {\n    type nat hook output priority -100; policy accept;\n";
    out << "    meta mark " << hex(kCoreMark) << " return\n";
    out << "    ip daddr 127.0.0.0/8 return\n    ip6 daddr ::1 return\n";
    out << "    meta nfproto ipv4 udp dport 53 dnat ip to 127.0.0.1:" << ports.dnsUdp << "\n";
    out << "    meta nfproto ipv6 udp dport 53 dnat ip6 to [::1]:" << ports.dnsUdp << "\n  }\n";
    // What the tunnel cannot carry (UDP, ICMP, ...) is refused, never sent directly.
    out << "  chain refuse_output {\n    type filter hook output priority filter; policy accept;\n";
    out << "    meta mark " << hex(kInterceptMark) << " accept\n";
    writeLeftAlone(out, "accept", Dns::allow);
    out << "    meta l4proto udp reject\n    reject\n  }\n";
    out << "  chain intercept {\n    type filter hook prerouting priority mangle; policy accept;\n";
    out << "    iifname != \"lo\" return\n";
    out << "    meta mark != " << hex(kInterceptMark) << " return\n";
    out << "    meta nfproto ipv4 tcp dport 53 tproxy ip to 127.0.0.1:" << ports.dnsTcp << " accept\n";
    out << "    meta nfproto ipv6 tcp dport 53 tproxy ip6 to [::1]:" << ports.dnsTcp << " accept\n";
    out << "    meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:" << ports.transparent << " accept\n";
    out << "    meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:" << ports.transparent << " accept\n";
    out << "  }\n}\n";
    return out.str();
}

std::string blockRules(const UpRequest &request)
{
    std::ostringstream out;
    out << replaceTable(kBlockTable);
    out << "table inet " << kBlockTable << " {\n";
    writeSets(out, request);
    // Only what the interception marked, loopback, the LAN, answers and the way back to the
    // VPN server leave this machine.
    out << "  chain block_output {\n    type filter hook output priority filter + 10; policy accept;\n";
    out << "    meta mark " << hex(kInterceptMark) << " accept\n";
    writeLeftAlone(out, "accept", Dns::refuse);
    out << "    meta l4proto tcp reject with tcp reset\n    reject\n  }\n}\n";
    return out.str();
}

std::string deleteTableRules(const char *table)
{
    return replaceTable(table);
}

std::string routeAddBatch(bool v6)
{
    const std::string table = std::to_string(kRouteTable);
    return std::string("route replace local ") + (v6 ? "::/0" : "0.0.0.0/0") + " dev lo table " + table
           + "\nrule add fwmark " + hex(kInterceptMark) + " lookup " + table + " priority "
           + std::to_string(kRulePriority) + "\n";
}

std::string routeRemoveBatch()
{
    const std::string table = std::to_string(kRouteTable);
    const std::string rule = "rule del fwmark " + hex(kInterceptMark) + " lookup " + table + " priority "
                             + std::to_string(kRulePriority) + "\n";
    std::string batch;
    for (int i = 0; i < 4; ++i)
        batch += rule;
    return batch + "route flush table " + table + "\n";
}

} // namespace korvel::helper
