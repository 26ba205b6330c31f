// korvel-vpn-system-helper: the privileged side of the whole-system mode. Started by the client
// through pkexec, once for the client's whole run; reads one request a line on standard input and
// answers "ok" or "error <reason>". It lives as long as its input stays open: when the client goes,
// in whatever way, everything it put in place is taken down within a few seconds (the kill switch's
// block excepted). Between a "down" and the next "up" it waits, holding no rules, no children and
// no sockets.
//
//   direct-domains <name>[,<name>...]   names for the next up's lists (several lines add up)
//   direct-nets <address>/<prefix>[,...] address ranges for them
//   up socks=<port> redirect=<port> lookup=<port> dns=<address> bypass=<address>[,<address>...]
//      [killswitch=0|1] [split=direct|tunnel]
//   down      everything off, the block too (also what a crashed earlier helper left)
//   release   the interception off, the kill switch's block kept
//
// When the user's core goes while up, the interception goes (the block stays) and the helper says
// "dropped <exit code>" unasked, then waits for the next request.
//
// `--cleanup` removes whatever an earlier run left and exits.
//
// The user who asked (pkexec's PKEXEC_UID, else the caller) is the only one whose listeners count
// as the core: nothing is redirected to a port another user listens on.

#include "conntrack.h"
#include "dns_relay.h"
#include "instance_lock.h"
#include "ipv6_forwarder.h"
#include "listeners.h"
#include "netconfig.h"
#include "network_resolver.h"
#include "nftables.h"
#include "process.h"
#include "request.h"
#include "udp_relay.h"
#include "udp_routing.h"

#include <korvel/system_helper/exit_codes.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace korvel::helper;
using namespace korvel::system_helper;
using namespace std::chrono_literals;

namespace {

volatile sig_atomic_t g_signalled = 0;

void onSignal(int)
{
    g_signalled = 1;
}

void say(const std::string &line)
{
    const std::string text = line + '\n';
    (void)!write(STDOUT_FILENO, text.data(), text.size());
}

void note(const char *text)
{
    std::fprintf(stderr, "korvel-vpn-system-helper: %s\n", text);
}

// How a socket is prepared before it is bound.
enum class Binding {
    plain,
    // Takes the datagrams TPROXY hands it and tells each one's original destination. Only root
    // may ask for it; the relay that gets the socket needs no privilege for that.
    transparent,
};

bool makeTransparent(int fd, int family)
{
    const int on = 1;
    if (family == AF_INET)
        return setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) == 0
               && setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on) == 0;
    return setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on) == 0
           && setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &on, sizeof on) == 0;
}

// A loopback socket on a port the kernel picks (0 asks for one), or -1.
int bindLoopback(int family, int type, uint16_t port, Binding binding = Binding::plain)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (binding == Binding::transparent && !makeTransparent(fd, family)) {
        close(fd);
        return -1;
    }
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } else {
        const int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        result = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    if (result != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t localPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
}

// A port free on 127.0.0.1 and, with IPv6, on [::1] too, with both sockets bound.
struct PortPick
{
    uint16_t port = 0;
    int fd4 = -1;
    int fd6 = -1;
};

PortPick pickPort(int type, bool ipv6, Binding binding = Binding::plain)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        PortPick pick;
        pick.fd4 = bindLoopback(AF_INET, type, 0, binding);
        if (pick.fd4 < 0)
            return {};
        pick.port = localPort(pick.fd4);
        if (ipv6) {
            pick.fd6 = bindLoopback(AF_INET6, type, pick.port, binding);
            if (pick.fd6 < 0) {
                close(pick.fd4);
                continue;
            }
        }
        return pick;
    }
    return {};
}

// The sockets the helper's children serve on, bound by the helper once and kept open for its whole
// life: their ports never change across re-applies, downs and ups, so no connection-tracking entry
// of a long-lived socket points at a port another user could take.
struct ListeningSockets
{
    PortPick udp;       // the look-up relay's, on 127.0.0.1 and (with IPv6) [::1]
    int forward6 = -1;  // the IPv6 forwarder's, listening on [::1]; -1 where IPv6 is off
    PortPick intake;    // the UDP relay's transparent ones, on 127.0.0.1 and (with IPv6) [::1]

    [[nodiscard]] Ports ports() const
    {
        return {udp.port, forward6 >= 0 ? localPort(forward6) : uint16_t(0), intake.port};
    }
};

void closePick(PortPick &pick)
{
    for (const int fd : {pick.fd4, pick.fd6}) {
        if (fd >= 0)
            close(fd);
    }
    pick = {};
}

// Binds the children's sockets; nullopt when the relay's cannot be.
std::optional<ListeningSockets> bindListeningSockets()
{
    ListeningSockets sockets;
    sockets.forward6 = bindLoopback(AF_INET6, SOCK_STREAM, 0);
    // Listening before the rules exist: a connection redirected early waits to be accepted.
    if (sockets.forward6 >= 0 && listen(sockets.forward6, SOMAXCONN) != 0) {
        close(sockets.forward6);
        sockets.forward6 = -1;
    }
    sockets.udp = pickPort(SOCK_DGRAM, sockets.forward6 >= 0);
    sockets.intake = pickPort(SOCK_DGRAM, sockets.forward6 >= 0, Binding::transparent);
    if (!sockets.udp.port || !sockets.intake.port) {
        if (sockets.forward6 >= 0)
            close(sockets.forward6);
        closePick(sockets.udp);
        closePick(sockets.intake);
        return std::nullopt;
    }
    return sockets;
}

// What one successful "up" runs: the look-up relay, the UDP relay and the IPv6 forwarder (where IPv6
// is on), for the user's core whose listeners were confirmed.
struct Running
{
    UpRequest request;
    std::vector<Listener> core;
    pid_t relay = -1;
    pid_t forwarder = -1;
    pid_t udpRelay = -1;
};

// The same request but for its lists: a change of the lists alone touches nothing else.
bool differsOnlyInLists(const UpRequest &running, const UpRequest &wanted)
{
    UpRequest same = wanted;
    same.lists = running.lists;
    return same == running && wanted.lists != running.lists;
}

// The block that stays once the tunnel is gone lets nothing of the lists through.
UpRequest withoutLists(UpRequest request)
{
    request.lists = {};
    return request;
}

// What the periodic check found.
enum class Health { fine, coreGone, childStopped, rulesLost };

class Helper
{
public:
    // user: the requesting user: only their listeners count as the core, and their core (and
    // client) alone reach the bypass endpoints directly.
    explicit Helper(uid_t user) : m_user(user) {}

    std::string up(const UpRequest &request)
    {
        if (!m_nft.isAvailable())
            return "error nftables cannot be used";
        // Read at each up: a re-apply after a network change finds the new network's resolver.
        m_lookups = DirectLookups{serviceUserId(), networkResolver()};
        if (m_running && m_sockets && differsOnlyInLists(m_running->request, request))
            return changeLists(request);
        // A block an earlier drop left stays unless this switch-on succeeds.
        const bool blockBefore = m_nft.hasTable(kBlockTable);
        if (!m_sockets) {
            // Flows a crashed helper's children served stay mapped to ports now free for anyone.
            forgetFlows(earlierPorts());
            m_sockets = bindListeningSockets();
        }
        if (!m_sockets) {
            if (!m_running)
                takeDown(true);
            return "error the look-up relay, the UDP relay or the IPv6 forwarder did not start";
        }
        // Our policy rule and route before the rules that mark UDP for them.
        if (!addUdpRouting(m_sockets->forward6 >= 0)) {
            takeDown(blockBefore);
            return "error the routing rule for UDP could not be set";
        }
        // The rules go in while the user's core may still be starting: from here on nothing new
        // goes out directly. Until its listeners are confirmed as the user's, new connections are
        // refused at once and look-ups wait in the relay's socket.
        PortOwners core = coreOwners(request);
        if (core.state != PortOwners::State::onlyTheUser) {
            stopChildren();
            if (!m_nft.apply(rules(request, CorePorts::refused))) {
                takeDown(true);
                return "error nftables refused the rules";
            }
            core = waitUntilServing(request);
            if (core.state != PortOwners::State::onlyTheUser) {
                // As before this request: a block that was there stays, one it added goes.
                takeDown(blockBefore);
                return core.state == PortOwners::State::foreign
                           ? "error another user listens on one of the core's ports"
                           : "error the user's core does not listen on its ports";
            }
        }
        // Children started only now: none has talked to a port before it was known to be the
        // user's. They start before the rules that send them traffic, so the relay's connection to
        // the core is on its way while the rules go in.
        stopChildren();
        Running running{request, std::move(core.listeners), -1, -1, -1};
        if (!spawn(running)) {
            takeDown(blockBefore);
            return "error the look-up relay, the UDP relay or the IPv6 forwarder did not start";
        }
        m_running = std::move(running);
        if (!m_nft.apply(rules(request, CorePorts::served))) {
            takeDown(true);
            return "error nftables refused the rules";
        }
        // Flows mapped by this helper's earlier rules are mapped afresh. Before its first "up" there
        // are none (the ports are new), and the switch-on does not wait for the kernel's whole table.
        if (m_servedBefore)
            forgetFlows();
        m_servedBefore = true;
        if (!request.killSwitch && blockBefore)
            m_nft.apply(deleteTableRules(kBlockTable));
        return "ok";
    }

    // Only the lists changed while up: a new relay (with the new names) and the rules with the new
    // sets in one transaction. The core's connections, the forwarder's and the tracked flows are
    // left as they are, so nothing but a connection to what just changed sides is touched.
    std::string changeLists(const UpRequest &request)
    {
        Running running = *m_running;
        killChild(m_running->relay);
        running.request = request;
        running.relay = -1;
        if (!spawnRelay(running)) {
            takeDown(true);
            return "error the look-up relay, the UDP relay or the IPv6 forwarder did not start";
        }
        m_running = running;
        if (!m_nft.apply(rules(request, CorePorts::served))) {
            takeDown(true);
            return "error nftables refused the rules";
        }
        return "ok";
    }

    // Everything down; the kill switch's block stays when keepBlock. Only "down" and --cleanup lift
    // it (and an "up" that replaces it): a failed "up" and a lost client keep a block that an
    // earlier tunnel's drop left, so trying again never opens the direct path. False when nftables
    // did not remove the tables.
    bool takeDown(bool keepBlock)
    {
        // The block that stays lets nothing of the lists through any more: rewritten first.
        if (keepBlock && m_running && m_running->request.killSwitch && !m_running->request.lists.empty()
            && m_nft.isAvailable() && m_nft.hasTable(kBlockTable))
            m_nft.apply(blockRules(withoutLists(m_running->request), m_user));
        stopChildren();
        m_running.reset();
        const Ports ports = m_sockets ? m_sockets->ports() : earlierPorts();
        // One table at a time: an interception that can go goes, even when the block cannot.
        bool removed = m_nft.isAvailable() && m_nft.apply(deleteTableRules(kTable));
        // The rules that marked UDP are gone: so goes the way they sent it.
        removed = removeUdpRouting() && removed;
        if (!keepBlock)
            removed = m_nft.isAvailable() && m_nft.apply(deleteTableRules(kBlockTable)) && removed;
        forgetFlows(ports);
        // Idle from here: the next "up" binds new sockets, whose ports no tracked flow points at.
        closeSockets();
        return removed;
    }

    // Called about twice a second while up.
    Health check()
    {
        if (!m_running)
            return Health::fine;
        if (!childAlive(m_running->relay) || !childAlive(m_running->udpRelay)
            || (m_running->forwarder > 0 && !childAlive(m_running->forwarder)))
            return Health::childStopped;
        if (!coreStillServes(*m_running))
            return Health::coreGone;
        // Something removed our tables (`nft flush ruleset`, as a firewall service's reload does):
        // they go back at once, so traffic never stays outside the tunnel or its block.
        const bool killSwitch = m_running->request.killSwitch;
        if (!m_nft.hasTable(kTable) || (killSwitch && !m_nft.hasTable(kBlockTable))) {
            note("the rules were removed by someone else; putting them back");
            if (!m_nft.apply(rules(m_running->request, CorePorts::served)))
                return Health::rulesLost;
        }
        // Our policy rule or route removed (`ip rule flush`): put back, as the tables are. Until
        // then marked UDP is dropped, never sent directly.
        if (!addUdpRouting(m_sockets->forward6 >= 0))
            return Health::rulesLost;
        return Health::fine;
    }

private:
    std::string rules(const UpRequest &request, CorePorts core) const
    {
        return interceptionRules(request, m_sockets->ports(), m_user, core, m_lookups)
               + (request.killSwitch ? blockRules(request, m_user, m_lookups) : std::string());
    }

    // Whose listeners the core's three ports have, and whose UDP socket its SOCKS port (where the
    // UDP relay's associations send their datagrams).
    PortOwners coreOwners(const UpRequest &request) const
    {
        return ownersOf(m_user, {request.socksPort, request.redirectPort, request.lookupPort}, {request.socksPort});
    }

    // The listeners confirmed at "up" still listen, and no one else's has joined them.
    bool coreStillServes(const Running &running) const
    {
        const PortOwners now = coreOwners(running.request);
        return now.state == PortOwners::State::onlyTheUser
               && std::all_of(running.core.begin(), running.core.end(), [&now](const Listener &listener) {
                      return std::find(now.listeners.begin(), now.listeners.end(), listener) != now.listeners.end();
                  });
    }

    // Waits (bounded) until the user's core listens on its three ports; at once when another user
    // listens on one (the core cannot have it then). Asked of the kernel for those ports only, so
    // a fine step costs little.
    PortOwners waitUntilServing(const UpRequest &request) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (true) {
            PortOwners core = coreOwners(request);
            if (core.state == PortOwners::State::onlyTheUser || core.state == PortOwners::State::foreign
                || std::chrono::steady_clock::now() >= deadline)
                return core;
            std::this_thread::sleep_for(1ms);
        }
    }

    // Starts the look-up relay and, where IPv6 is on, the IPv6 forwarder on the helper's sockets.
    bool spawn(Running &running)
    {
        const ListeningSockets sockets = *m_sockets;
        spawnRelay(running);
        const uint16_t socksPort = running.request.socksPort;
        if (sockets.forward6 >= 0) {
            const Address dns = running.request.dns;
            running.forwarder = forkUnprivileged({sockets.forward6}, [sockets, socksPort, dns] {
                runIpv6Forwarder(sockets.forward6, socksPort, dns);
            });
        }
        // The one child that keeps a capability: CAP_NET_RAW, for the transparent sockets its
        // answers leave from (the source of each answer is the address the program sent to).
        running.udpRelay = forkUnprivileged(
            {sockets.intake.fd4, sockets.intake.fd6},
            [sockets, socksPort] { runUdpRelay(sockets.intake.fd4, sockets.intake.fd6, socksPort); }, CAP_NET_RAW);
        if (running.relay <= 0 || running.udpRelay <= 0 || (sockets.forward6 >= 0 && running.forwarder <= 0)) {
            stopChildren(running);
            return false;
        }
        return true;
    }

    // The look-up relay, with the lists' names (their answers fill the listed sets).
    bool spawnRelay(Running &running)
    {
        const ListeningSockets sockets = *m_sockets;
        const uint16_t lookupPort = running.request.lookupPort;
        const SplitLists &lists = running.request.lists;
        RelayLists relayLists;
        relayLists.names = ListedNames(lists.domains);
        relayLists.direct = lists.split == SplitLists::Split::direct;
        relayLists.resolver = relayLists.direct ? m_lookups.resolver : std::nullopt;
        running.relay = forkUnprivileged({sockets.udp.fd4, sockets.udp.fd6}, [sockets, lookupPort, relayLists] {
            runDnsRelay({sockets.udp.fd4, sockets.udp.fd6}, lookupPort, relayLists);
        });
        return running.relay > 0;
    }

    static void stopChildren(Running &running)
    {
        killChild(running.relay);
        killChild(running.forwarder);
        killChild(running.udpRelay);
    }

    void stopChildren()
    {
        if (m_running)
            stopChildren(*m_running);
    }

    void forgetFlows() { forgetFlows(m_sockets->ports()); }

    void closeSockets()
    {
        if (!m_sockets)
            return;
        for (const int fd : {m_sockets->udp.fd4, m_sockets->udp.fd6, m_sockets->forward6, m_sockets->intake.fd4,
                             m_sockets->intake.fd6}) {
            if (fd >= 0)
                close(fd);
        }
        m_sockets.reset();
        m_servedBefore = false;
    }

    // An earlier helper's children's ports, as its rules (still in place after a crash) name them.
    Ports earlierPorts()
    {
        const std::optional<std::string> listing = m_nft.listTable(kTable);
        return listing ? portsInListing(*listing) : Ports{};
    }

    // A long-lived socket's next packet is mapped by the rules now in place (or goes its own way
    // after "down"), never to a port of a child that is gone.
    static void forgetFlows(const Ports &ports)
    {
        if (!ports.dnsUdp && !ports.forward6)
            return;
        if (!forgetMappedFlows({{IPPROTO_UDP, ports.dnsUdp}, {IPPROTO_TCP, ports.forward6}}))
            note("the kernel's tracked flows could not be read; old look-up mappings may stay for a while");
    }

    uid_t m_user;
    // Made before the first request: its start is off the switch-on's path.
    Nftables m_nft;
    std::optional<ListeningSockets> m_sockets;
    std::optional<Running> m_running;
    bool m_servedBefore = false;
    DirectLookups m_lookups;
};

// Reads lines from standard input; an overlong line is answered once and skipped to its end.
class LineReader
{
public:
    enum class Result { line, overlong, none, ended };

    Result next(std::string &line, std::chrono::milliseconds wait)
    {
        if (takeLine(line))
            return Result::line;
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&entry, 1, int(wait.count()));
        if (ready <= 0)
            return Result::none;
        char chunk[1024];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN ? Result::none : Result::ended;
        if (n == 0)
            return Result::ended;
        for (ssize_t i = 0; i < n; ++i) {
            if (m_skipping) {
                if (chunk[i] == '\n')
                    m_skipping = false;
                continue;
            }
            m_buffer.push_back(chunk[i]);
            if (m_buffer.size() > kMaxLineLength && m_buffer.find('\n') == std::string::npos) {
                m_buffer.clear();
                m_skipping = true;
                m_overlong = true;
            }
        }
        if (std::exchange(m_overlong, false))
            return Result::overlong;
        return takeLine(line) ? Result::line : Result::none;
    }

private:
    bool takeLine(std::string &line)
    {
        const std::size_t end = m_buffer.find('\n');
        if (end == std::string::npos)
            return false;
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    }

    std::string m_buffer;
    bool m_skipping = false;
    bool m_overlong = false;
};

// An "ok", or the reason the block or the rules stayed.
std::string downAnswer(bool removed)
{
    return removed ? "ok" : "error nftables could not remove the rules; the block is not lifted";
}

// One request's answer. The direct lines gather the next up's lists; a refused one (or totals
// passed) makes that up refused too, so no up runs with half a list.
std::string answer(Helper &helper, PendingLists &lists, const Request &request, std::string_view line)
{
    if (const auto *refusal = std::get_if<Refusal>(&request)) {
        if (line.starts_with("direct-"))
            lists.refuse();
        return "error " + refusal->reason;
    }
    if (const auto *domains = std::get_if<DirectDomains>(&request)) {
        const auto refused = lists.add(*domains);
        return refused ? "error " + refused->reason : "ok";
    }
    if (const auto *networks = std::get_if<DirectNets>(&request)) {
        const auto refused = lists.add(*networks);
        return refused ? "error " + refused->reason : "ok";
    }
    if (const auto *up = std::get_if<UpRequest>(&request)) {
        std::optional<SplitLists> gathered = lists.takeInto(up->lists.split);
        if (!gathered)
            return "error a direct list before this up was refused";
        UpRequest withLists = *up;
        withLists.lists = std::move(*gathered);
        return helper.up(withLists);
    }
    lists.clear();
    if (std::holds_alternative<ReleaseRequest>(request))
        return helper.takeDown(true) ? "ok" : "error nftables could not remove the rules";
    return downAnswer(helper.takeDown(false));
}

int serve()
{
    const std::optional<uid_t> user = requestingUser(std::getenv("PKEXEC_UID"), getuid());
    if (!user) {
        say("error PKEXEC_UID is not a user id");
        return kExitFailed;
    }
    const InstanceLock lock(5s);
    if (!lock.held()) {
        say("error another system helper is running");
        return kExitFailed;
    }
    Helper helper(*user);
    LineReader reader;
    PendingLists lists;
    auto lastCheck = std::chrono::steady_clock::now();
    while (!g_signalled) {
        std::string line;
        const LineReader::Result result = reader.next(line, 250ms);
        if (result == LineReader::Result::ended)
            break;
        if (result == LineReader::Result::overlong) {
            say("error line too long");
            lists.refuse();
        } else if (result == LineReader::Result::line) {
            say(answer(helper, lists, parseRequest(line), line));
        }
        if (std::chrono::steady_clock::now() - lastCheck < 500ms)
            continue;
        lastCheck = std::chrono::steady_clock::now();
        const Health health = helper.check();
        if (health == Health::fine)
            continue;
        // The client tells the user by the exit code; the kill switch's block stays.
        helper.takeDown(true);
        switch (health) {
        case Health::coreGone:
            // No fault of the helper's: it stays for the client's next "up" (no new consent).
            note("the tunnel's core is gone, or someone else listens on its ports; taking the interception down");
            say("dropped " + std::to_string(kExitCoreGone));
            continue;
        case Health::childStopped:
            note("the look-up relay, the UDP relay or the IPv6 forwarder stopped; taking the interception down");
            return kExitChildStopped;
        default:
            note("the rules could not be put back; taking the interception down");
            return kExitRulesLost;
        }
    }
    // The client is gone (or we were told to end): nothing stays but the kill switch's block (an
    // "up" without the kill switch has removed any).
    helper.takeDown(true);
    return kExitOk;
}

int cleanUp()
{
    const InstanceLock lock(5s);
    if (!lock.held()) {
        note("another system helper is running; it removes its own rules");
        return kExitFailed;
    }
    Helper helper(getuid());
    if (!helper.takeDown(false)) {
        note("nftables could not remove the rules; the block is not lifted");
        return kExitRulesRemain;
    }
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (geteuid() != 0) {
        say("error the system helper must run as root");
        return kExitFailed;
    }
    if (argc == 2 && std::strcmp(argv[1], "--cleanup") == 0)
        return cleanUp();
    if (argc != 1) {
        say("error unknown arguments");
        return kExitBadArguments;
    }
    return serve();
}
