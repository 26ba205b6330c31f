#pragma once

// The whole-system mode's test network (lab.sh beside this file): client, router, VPN server and
// site namespaces with documentation addresses, torn down when the lab goes, also after a failed
// check. Needs root, `ip netns`, nft and v2ray; unavailableReason() says what is missing.
//
//   NetnsLab lab;
//   if (const auto why = NetnsLab::unavailableReason()) QSKIP(qPrintable(*why));
//   QVERIFY2(lab.up(&error), qPrintable(error));
//   QVERIFY2(lab.startUserCore(&error), qPrintable(error));  // SOCKS on 127.0.0.1:10807 in the client
//   const auto page = lab.runInClient({"curl", "-s", "http://site.korvel.test/"}, NetnsLab::As::nobody);
//   QCOMPARE(lab.directPackets(), 0);

#include <korvel/tunnel/linux/HelperSystemTunnel.h>
#include <korvel/tunnel/system/SystemTunnel.h>

#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace korvel::testing {

class NetnsLab
{
public:
    enum class As { root, nobody };
    struct Result
    {
        int exitCode = -1; // -1: did not run or timed out
        QByteArray output; // standard output
        QByteArray errors; // standard error
    };

    NetnsLab();
    NetnsLab(const NetnsLab &) = delete;
    NetnsLab &operator=(const NetnsLab &) = delete;
    ~NetnsLab(); // tears the network down

    // Why the lab cannot run here, nullopt when it can.
    [[nodiscard]] static std::optional<QString> unavailableReason();
    // The build tree's helper.
    [[nodiscard]] static QString helperProgram();
    // The privileged side as the client makes it, started through launcher (pkexec's stand-in).
    [[nodiscard]] static std::unique_ptr<korvel::tunnel::HelperSystemTunnel> helperTunnel(const QString &launcher);

    // Removes networks of crashed earlier runs, then builds this one.
    bool up(QString *error);
    void down();

    // Values of lab.env: CLIENT, ROUTER, VPN, SITE (namespaces), VLESS_ID, VPN_ADDRESS, VPN_NAME (known to the client's hosts file), SITE_NAME,
    // SITE4, SITE6, ROUTER4, CLIENT4, TUNNEL_DNS, LISTED_NAME, LISTED4, LISTED6, MIRROR_PORT and MIRROR_PORTS (the site's UDP and
    // TCP echo on that many ports from MIRROR_PORT, and on 443).
    [[nodiscard]] QString value(const QString &key) const { return m_env.value(key); }
    [[nodiscard]] QString folder() const { return m_folder.path(); }

    // Runs a program in a namespace (no proxy variables in its environment) and waits (bounded).
    Result run(const QString &ns, const QStringList &command, As as = As::root, int timeoutMs = 20000) const;
    Result runInClient(const QStringList &command, As as = As::root, int timeoutMs = 20000) const
    {
        return run(value(QStringLiteral("CLIENT")), command, as, timeoutMs);
    }
    // Writes an executable script at path that runs its arguments in the client namespace, as
    // pkexec runs the helper: the launcher for helperTunnel().
    bool writeClientLauncher(const QString &path) const;
    // What the helper's tests start from: the built helper, the network up, the user's core
    // listening and the launcher into the client written at launcherPath.
    bool upWithUserCore(const QString &launcherPath, QString *error);
    // The command line that runs a program in a namespace: for QProcess or a launcher stand-in.
    [[nodiscard]] QStringList inNamespace(const QString &ns, const QStringList &command) const;
    // The command line that runs a program as another user (a name, or a uid that has none) and
    // group, without supplementary groups.
    [[nodiscard]] static QStringList asUser(const QString &user, const QString &group, const QStringList &command);

    // The helper in the client namespace as the client runs it: its input is a pipe that only a
    // stand-in client holds, a process that writes the first request and then waits (killed, the
    // pipe closes as the real client's would). Both are killed when it goes.
    struct HeldHelper
    {
        QProcess client;
        QProcess helper;
        ~HeldHelper();
    };
    // Started, with the helper's first answer read into *answer; nullptr when that was not "ok".
    [[nodiscard]] std::unique_ptr<HeldHelper> startHeldHelper(const QByteArray &request, QByteArray *answer) const;

    // The user's core in the client namespace, from the client's own configuration builder: SOCKS
    // on 127.0.0.1:10807, VLESS+TLS to the VPN server, and unless proxyOnly the whole-system
    // mode's inbounds (kRedirectPort, kLookupPort). Waits (bounded) until the SOCKS port answers.
    // wait=false returns once the process runs (for starting other things alongside).
    enum class CoreMode { wholeSystem, proxyOnly };
    bool startUserCore(QString *error, bool wait = true, CoreMode mode = CoreMode::wholeSystem);
    static constexpr quint16 kRedirectPort = 10817;
    static constexpr quint16 kLookupPort = 10827;
    // The helper's request for that core: the lab's resolver through the tunnel, the VPN server
    // left alone.
    [[nodiscard]] korvel::tunnel::SystemTunnelRequest systemTunnelRequest(bool killSwitch = false) const;
    // True when something accepts TCP connections on 127.0.0.1:port in the namespace (asked from
    // a thread that enters it, without starting a process).
    [[nodiscard]] static bool isPortOpenIn(const QString &ns, quint16 port);
    [[nodiscard]] qint64 userCorePid() const;

    // Packets from the client to the site that the router dropped (UDP among them).
    [[nodiscard]] qint64 directPackets() const;
    // The UDP datagrams among them.
    [[nodiscard]] qint64 directUdpPackets() const;
    void resetDirectPackets() const;
    // New connections and other packets from the client that the router let through to the local
    // site (LISTED_NAME, LISTED4, LISTED6) directly.
    [[nodiscard]] qint64 listedDirectPackets() const;
    void resetListedDirectPackets() const;
    // Questions the network's own resolver (on the router) was asked.
    [[nodiscard]] QStringList resolverQuestions() const;
    // The VPN server's access log.
    [[nodiscard]] QString accessLog() const;
    // While the kill switch's block holds: what got past it or what it wrongly stopped, as one line;
    // empty when nothing reached the site, the router or the network's resolver from the client (by
    // address over IPv4 and IPv6, or by name; the direct-path counter is reset first) while
    // loopback and the LAN (the router's link-local address) still answered.
    [[nodiscard]] QString blockBreach() const;
    // The client namespace's nftables ruleset and policy rules (IPv4 and IPv6).
    [[nodiscard]] QString clientRules() const;
    // Those and every routing table (IPv4 and IPv6), for comparing before and after.
    [[nodiscard]] QString clientNetworkState() const;
    // A file beside lab.sh (the lab's servers and clients).
    [[nodiscard]] static QString labFile(const QString &name);

private:
    [[nodiscard]] qint64 routerCounter(const QString &name) const;
    // A datagram to the site's echo that succeeds (exit 0) only when its answer comes back.
    [[nodiscard]] QStringList udpProbe(const QString &address) const;
    [[nodiscard]] QString clientOutputs(const QList<QStringList> &commands) const;
    void resetRouterCounter(const QString &name) const;

    QTemporaryDir m_folder;
    QString m_prefix;
    QString m_script;
    QHash<QString, QString> m_env;
    std::unique_ptr<QProcess> m_userCore;
    bool m_up = false;
};

} // namespace korvel::testing
