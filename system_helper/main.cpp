// korvel-vpn-system-helper: the privileged side of the whole-system mode. Started by the client
// through pkexec; reads one request a line on standard input and answers "ok" or "error <reason>".
// It lives as long as its input stays open: when the client goes, in whatever way, everything it
// put in place is taken down within a few seconds (the kill switch's block excepted).
//
//   up socks=<port> dns=<address> bypass=<address>[,<address>...] [killswitch=0|1]
//   down
//
// `--cleanup` removes whatever an earlier run left and exits.

#include "core_config.h"
#include "dns_relay.h"
#include "netconfig.h"
#include "process.h"
#include "request.h"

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
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

using namespace korvel::helper;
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

bool accepts(int family, uint16_t port)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = false;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    close(fd);
    return ok;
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

// A port free on 127.0.0.1 and, with IPv6, on [::1] too; with its sockets kept open when keep.
struct PortPick
{
    uint16_t port = 0;
    int fd4 = -1;
    int fd6 = -1;
};

PortPick pickPort(int type, bool ipv6, bool keep)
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
        if (!keep) {
            close(pick.fd4);
            if (pick.fd6 >= 0)
                close(pick.fd6);
            pick.fd4 = pick.fd6 = -1;
        }
        return pick;
    }
    return {};
}

struct Tools
{
    std::string nft = findProgram("nft");
    std::string ip = findProgram("ip");
    std::string v2ray = findProgram("v2ray");
};

// What one successful "up" runs: the privileged core and the look-up relay.
struct Running
{
    UpRequest request;
    Ports ports;
    pid_t core = -1;
    pid_t relay = -1;
};

class Helper
{
public:
    explicit Helper(Tools tools) : m_tools(std::move(tools)) {}

    std::string up(const UpRequest &request)
    {
        if (m_tools.nft.empty() || m_tools.ip.empty() || m_tools.v2ray.empty())
            return "error nft, ip or v2ray is not installed";
        // The privileged core and the route are set up while the user's core may still be starting.
        std::optional<Running> started = spawn(request);
        if (!started) {
            if (!m_running)
                takeDown(true);
            return "error the privileged core did not start";
        }
        // The policy route goes in while the core starts; nothing is marked for it yet.
        if (!m_routed) {
            removeRoutes();
            const bool added = runCommand(m_tools.ip, {"-4", "-batch", "-"}, routeAddBatch(false)) == 0
                               && (!m_ipv6 || runCommand(m_tools.ip, {"-6", "-batch", "-"}, routeAddBatch(true)) == 0);
            if (!added) {
                stop(*started);
                takeDown(true);
                return "error the policy route could not be added";
            }
            m_routed = true;
        }
        const char *failure = waitUntilServing(*started);
        if (failure) {
            stop(*started);
            if (!m_running)
                takeDown(true);
            return failure;
        }
        const std::string rules = interceptionRules(request, started->ports)
            + (request.killSwitch ? blockRules(request) : deleteTableRules(kBlockTable));
        if (runCommand(m_tools.nft, {"-f", "-"}, rules) != 0) {
            stop(*started);
            takeDown(true);
            return "error nftables refused the rules";
        }
        if (m_running)
            stop(*m_running);
        m_running = std::move(started);
        m_socksMisses = 0;
        return "ok";
    }

    // Everything down; the kill switch's block stays when keepBlock. Only "down" and --cleanup lift
    // it (and an "up" that replaces it): a failed "up" and a lost client keep a block that an
    // earlier tunnel's drop left, so trying again never opens the direct path.
    void takeDown(bool keepBlock)
    {
        // The core first: while the rules still hold, its connections end over loopback instead of
        // their last packets going out directly.
        if (m_running)
            stop(*m_running);
        m_running.reset();
        if (!m_tools.nft.empty()) {
            std::string rules = deleteTableRules(kTable);
            if (!keepBlock)
                rules += deleteTableRules(kBlockTable);
            runCommand(m_tools.nft, {"-f", "-"}, rules);
        }
        removeRoutes();
        m_routed = false;
    }

    [[nodiscard]] bool isUp() const { return m_running.has_value(); }

    // Called about once a second while up: false once the privileged core, the relay or the
    // user's core is gone (the SOCKS port refusing twice in a row).
    bool healthy()
    {
        if (!m_running)
            return true;
        if (!childAlive(m_running->core) || !childAlive(m_running->relay))
            return false;
        m_socksMisses = accepts(AF_INET, m_running->request.socksPort) ? 0 : m_socksMisses + 1;
        return m_socksMisses < 2;
    }

    void removeRoutes()
    {
        if (m_tools.ip.empty())
            return;
        for (const char *family : {"-4", "-6"})
            runCommand(m_tools.ip, {family, "-force", "-batch", "-"}, routeRemoveBatch(), true);
    }

private:
    // Starts the privileged core and the look-up relay on fresh loopback ports.
    std::optional<Running> spawn(const UpRequest &request)
    {
        m_ipv6 = [] {
            const int fd = bindLoopback(AF_INET6, SOCK_STREAM, 0);
            if (fd < 0)
                return false;
            close(fd);
            return true;
        }();
        Running running;
        running.request = request;
        const PortPick udp = pickPort(SOCK_DGRAM, m_ipv6, true);
        running.ports.transparent = pickPort(SOCK_STREAM, m_ipv6, false).port;
        running.ports.dnsTcp = pickPort(SOCK_STREAM, m_ipv6, false).port;
        running.ports.dnsUdp = udp.port;
        if (!udp.port || !running.ports.transparent || !running.ports.dnsTcp
            || running.ports.transparent == running.ports.dnsTcp) {
            closePick(udp);
            return std::nullopt;
        }
        running.core = spawnWithInput(m_tools.v2ray, {"-config", "stdin:"},
                                      coreConfiguration(request, running.ports, m_ipv6));
        const uint16_t dnsTcp = running.ports.dnsTcp;
        const pid_t helper = getpid();
        running.relay = forkChild([udp, dnsTcp, helper]() -> int {
            dropPrivileges();
            // Changing the user clears the parent-death signal: ask for it again.
            if (!dieWithParent(helper))
                _exit(1);
            runDnsRelay({udp.fd4, udp.fd6}, dnsTcp);
        });
        closePick(udp);
        if (running.core <= 0 || running.relay <= 0) {
            stop(running);
            return std::nullopt;
        }
        return running;
    }

    // Waits (bounded) until the core's inbounds and the user's SOCKS port accept; answers the
    // error line when they do not.
    const char *waitUntilServing(Running &running)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (true) {
            const bool core = accepts(AF_INET, running.ports.transparent) && accepts(AF_INET, running.ports.dnsTcp)
                              && (!m_ipv6 || accepts(AF_INET6, running.ports.transparent));
            const bool socks = core && accepts(AF_INET, running.request.socksPort);
            if (socks && childAlive(running.relay))
                return nullptr;
            if (!childAlive(running.core) || std::chrono::steady_clock::now() >= deadline)
                return core ? "error the SOCKS port does not answer" : "error the privileged core did not start";
            std::this_thread::sleep_for(5ms);
        }
    }

    static void closePick(const PortPick &pick)
    {
        if (pick.fd4 >= 0)
            close(pick.fd4);
        if (pick.fd6 >= 0)
            close(pick.fd6);
    }

    // The relay needs no privilege once its sockets are bound.
    static void dropPrivileges()
    {
        const passwd *nobody = getpwnam("nobody");
        const uid_t uid = nobody ? nobody->pw_uid : 65534;
        const gid_t gid = nobody ? nobody->pw_gid : 65534;
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(1);
    }

    static void stop(Running &running)
    {
        killChild(running.core);
        killChild(running.relay);
    }

    Tools m_tools;
    std::optional<Running> m_running;
    bool m_routed = false;
    bool m_ipv6 = true;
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
    const int lock = takeLock(5s);
    if (lock < 0) {
        say("error another system helper is running");
        return 1;
    }
    Helper helper{Tools{}};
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
                return 3; // the launcher tells the user the tunnel's core stopped answering
            }
        }
    }
    // The client is gone (or we were told to end): nothing stays but the kill switch's block (an
    // "up" without the kill switch has removed any).
    helper.takeDown(true);
    close(lock);
    return 0;
}

int cleanUp()
{
    const int lock = takeLock(5s);
    if (lock < 0) {
        note("another system helper is running; it removes its own rules");
        return 1;
    }
    Helper helper{Tools{}};
    helper.takeDown(false);
    close(lock);
    return 0;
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
        return 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--cleanup") == 0)
        return cleanUp();
    if (argc != 1) {
        say("error unknown arguments");
        return 2;
    }
    return serve();
}
