// korvel-vpn-system-helper: the privileged side of the whole-system mode. Started by the client
// through pkexec; reads one request a line on standard input and answers "ok" or "error <reason>".
// It lives as long as its input stays open: when the client goes, in whatever way, everything it
// put in place is taken down within a few seconds (the kill switch's block excepted).
//
//   up socks=<port> redirect=<port> lookup=<port> dns=<address> bypass=<address>[,<address>...]
//      [killswitch=0|1]
//   down
//
// `--cleanup` removes whatever an earlier run left and exits.

#include "dns_relay.h"
#include "ipv6_forwarder.h"
#include "netconfig.h"
#include "nftables.h"
#include "process.h"
#include "request.h"

#include <korvel/system_helper/exit_codes.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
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

// One helper per network namespace: an abstract socket name is the lock, and is released by the
// kernel however the helper ends.
int takeLock(std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        constexpr char name[] = "korvel-vpn-system-helper";
        std::memcpy(address.sun_path + 1, name, sizeof name - 1);
        if (fd >= 0
            && bind(fd, reinterpret_cast<sockaddr *>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + sizeof name))
                   == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(50ms);
    }
}

// True while something listens for TCP on 127.0.0.1 (or on every address) on each of the ports.
// Read from the kernel's table, once for all of them, rather than by connecting: a connection to a
// redirect port would make the core open one through the tunnel.
bool listenOnLoopback(std::initializer_list<uint16_t> ports)
{
    std::vector<uint16_t> missing(ports);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (!missing.empty() && std::getline(table, line)) {
        char local[64] = {}, remote[64] = {};
        unsigned state = 0;
        if (std::sscanf(line.c_str(), "%*u: %63s %63s %x", local, remote, &state) != 3 || state != 0x0A)
            continue;
        const std::string address(local);
        unsigned port = 0;
        if (address.size() != 13 || address[8] != ':' || std::sscanf(address.c_str() + 9, "%4X", &port) != 1
            || (address.compare(0, 8, "0100007F") != 0 && address.compare(0, 8, "00000000") != 0))
            continue;
        std::erase(missing, uint16_t(port));
    }
    return missing.empty();
}

// A loopback socket on a port the kernel picks (0 asks for one), or -1.
int bindLoopback(int family, int type, uint16_t port)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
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

PortPick pickPort(int type, bool ipv6)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        PortPick pick;
        pick.fd4 = bindLoopback(AF_INET, type, 0);
        if (pick.fd4 < 0)
            return {};
        pick.port = localPort(pick.fd4);
        if (ipv6) {
            pick.fd6 = bindLoopback(AF_INET6, type, pick.port);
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

    [[nodiscard]] Ports ports() const { return {udp.port, forward6 >= 0 ? localPort(forward6) : uint16_t(0)}; }
};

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
    if (!sockets.udp.port) {
        if (sockets.forward6 >= 0)
            close(sockets.forward6);
        return std::nullopt;
    }
    return sockets;
}

// What one successful "up" runs: the look-up relay and the IPv6 forwarder (where IPv6 is on).
struct Running
{
    UpRequest request;
    Ports ports;
    pid_t relay = -1;
    pid_t forwarder = -1;
};

class Helper
{
public:
    // user: the requesting user, whose core (and client) alone reach the bypass endpoints directly.
    explicit Helper(uid_t user) : m_user(user) {}

    std::string up(const UpRequest &request)
    {
        if (!m_nft.isAvailable())
            return "error nftables cannot be used";
        // A block an earlier drop left stays unless this switch-on succeeds.
        const bool blockBefore = m_nft.hasTable(kBlockTable);
        // The helper's children and the rules are put in place while the user's core may still be
        // starting: from here on nothing new goes out directly, and until the core listens, new
        // connections are refused at once.
        std::optional<Running> started = spawn(request);
        if (!started) {
            if (!m_running)
                takeDown(true);
            return "error the look-up relay or the IPv6 forwarder did not start";
        }
        const std::string rules = interceptionRules(request, started->ports, m_user)
                                  + (request.killSwitch ? blockRules(request, m_user) : std::string());
        if (!m_nft.apply(rules)) {
            stop(*started);
            takeDown(true);
            return "error nftables refused the rules";
        }
        if (m_running)
            stop(*m_running);
        m_running = std::move(started);
        m_socksMisses = 0;
        if (!waitUntilServing(*m_running)) {
            // As before this request: a block that was there stays, one it added goes.
            takeDown(blockBefore);
            return "error the user's core does not listen on its ports";
        }
        if (!request.killSwitch && blockBefore)
            m_nft.apply(deleteTableRules(kBlockTable));
        return "ok";
    }

    // Everything down; the kill switch's block stays when keepBlock. Only "down" and --cleanup lift
    // it (and an "up" that replaces it): a failed "up" and a lost client keep a block that an
    // earlier tunnel's drop left, so trying again never opens the direct path.
    void takeDown(bool keepBlock)
    {
        if (m_running)
            stop(*m_running);
        m_running.reset();
        std::string rules = deleteTableRules(kTable);
        if (!keepBlock)
            rules += deleteTableRules(kBlockTable);
        m_nft.apply(rules);
    }

    [[nodiscard]] bool isUp() const { return m_running.has_value(); }

    // Called about once a second while up: false once a child of ours or the user's core is gone
    // (its SOCKS port not listening twice in a row).
    bool healthy()
    {
        if (!m_running)
            return true;
        if (!childAlive(m_running->relay) || (m_running->ports.forward6 && !childAlive(m_running->forwarder)))
            return false;
        m_socksMisses = listenOnLoopback({m_running->request.socksPort}) ? 0 : m_socksMisses + 1;
        return m_socksMisses < 2;
    }

private:
    // Starts the look-up relay and, where IPv6 is on, the IPv6 forwarder on the helper's sockets
    // (bound at the first "up").
    std::optional<Running> spawn(const UpRequest &request)
    {
        if (!m_sockets)
            m_sockets = bindListeningSockets();
        if (!m_sockets)
            return std::nullopt;
        Running running;
        running.request = request;
        running.ports = m_sockets->ports();
        const ListeningSockets sockets = *m_sockets;
        const uint16_t lookupPort = request.lookupPort;
        running.relay = forkWithoutPrivileges([sockets, lookupPort] {
            if (sockets.forward6 >= 0)
                close(sockets.forward6); // the forwarder's alone
            runDnsRelay({sockets.udp.fd4, sockets.udp.fd6}, lookupPort);
        });
        if (sockets.forward6 >= 0) {
            const uint16_t socksPort = request.socksPort;
            const Address dns = request.dns;
            running.forwarder = forkWithoutPrivileges([sockets, socksPort, dns] {
                closePick(sockets.udp); // the relay's alone
                runIpv6Forwarder(sockets.forward6, socksPort, dns);
            });
        }
        if (running.relay <= 0 || (sockets.forward6 >= 0 && running.forwarder <= 0)) {
            stop(running);
            return std::nullopt;
        }
        return running;
    }

    // Waits (bounded) until the user's core listens on its three ports; false when it does not.
    static bool waitUntilServing(Running &running)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        const UpRequest &request = running.request;
        while (true) {
            if (listenOnLoopback({request.socksPort, request.redirectPort, request.lookupPort}))
                return childAlive(running.relay) && (!running.ports.forward6 || childAlive(running.forwarder));
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    static void closePick(const PortPick &pick)
    {
        if (pick.fd4 >= 0)
            close(pick.fd4);
        if (pick.fd6 >= 0)
            close(pick.fd6);
    }

    // A child that serves as nobody (its sockets are bound already) and dies with the helper.
    template<typename Body>
    static pid_t forkWithoutPrivileges(Body body)
    {
        const pid_t helper = getpid();
        return forkChild([body, helper]() -> int {
            const passwd *nobody = getpwnam("nobody");
            const uid_t uid = nobody ? nobody->pw_uid : 65534;
            const gid_t gid = nobody ? nobody->pw_gid : 65534;
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(1);
            // Changing the user clears the parent-death signal: ask for it again.
            if (!dieWithParent(helper))
                _exit(1);
            body();
            return 0;
        });
    }

    static void stop(Running &running)
    {
        killChild(running.relay);
        killChild(running.forwarder);
    }

    uid_t m_user;
    // Made before the first request: its start is off the switch-on's path.
    Nftables m_nft;
    std::optional<ListeningSockets> m_sockets;
    std::optional<Running> m_running;
    int m_socksMisses = 0;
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

int serve()
{
    const std::optional<uid_t> user = requestingUser(std::getenv("PKEXEC_UID"), getuid());
    if (!user) {
        say("error PKEXEC_UID is not a user id");
        return 1;
    }
    const int lock = takeLock(5s);
    if (lock < 0) {
        say("error another system helper is running");
        return kExitFailed;
    }
    Helper helper(*user);
    LineReader reader;
    auto lastCheck = std::chrono::steady_clock::now();
    while (!g_signalled) {
        std::string line;
        const LineReader::Result result = reader.next(line, 250ms);
        if (result == LineReader::Result::ended)
            break;
        if (result == LineReader::Result::overlong) {
            say("error line too long");
        } else if (result == LineReader::Result::line) {
            const Request request = parseRequest(line);
            if (const auto *refusal = std::get_if<Refusal>(&request)) {
                say("error " + refusal->reason);
            } else if (const auto *up = std::get_if<UpRequest>(&request)) {
                say(helper.up(*up));
            } else {
                helper.takeDown(false);
                say("ok");
            }
        }
        if (std::chrono::steady_clock::now() - lastCheck >= 1s) {
            lastCheck = std::chrono::steady_clock::now();
            if (!helper.healthy()) {
                note("the tunnel's core is gone; taking the interception down");
                helper.takeDown(true);
                return kExitCoreGone;
            }
        }
    }
    // The client is gone (or we were told to end): nothing stays but the kill switch's block (an
    // "up" without the kill switch has removed any).
    helper.takeDown(true);
    close(lock);
    return kExitOk;
}

int cleanUp()
{
    const int lock = takeLock(5s);
    if (lock < 0) {
        note("another system helper is running; it removes its own rules");
        return kExitFailed;
    }
    Helper helper(getuid());
    helper.takeDown(false);
    close(lock);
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
