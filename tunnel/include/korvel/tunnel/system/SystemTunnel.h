#pragma once

#include "../errors.h"
#include "../split_routing.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace korvel::tunnel {

// A way around the interception: the requesting user's TCP connections to one address and port.
struct DirectEndpoint
{
    QString address; // an IPv4 or IPv6 address
    quint16 port = 0;
    friend bool operator==(const DirectEndpoint &, const DirectEndpoint &) = default;
};

// What the whole-system mode needs to know. Numbers and addresses only: the key and the link stay
// in the user's own core, where the privileged side sends every program's connections.
struct SystemTunnelRequest
{
    // The user's core's loopback ports: SOCKS (also its sign of life), redirected connections
    // (their original destination read by the core), look-ups sent on to dns.
    quint16 socksPort = 10807;
    quint16 redirectPort = 0;
    quint16 lookupPort = 0;
    // The resolver asked through the tunnel for every program's look-ups (an IPv4 or IPv6 address).
    QString dns;
    // What must not loop back into the interception: the core's way to the VPN servers (their
    // port), the client's to the service (HTTPS). Only the user's own TCP connections go there directly.
    QList<DirectEndpoint> bypass;
    // Keeps outside traffic blocked when the tunnel drops without being asked.
    bool killSwitch = false;
    // What goes past the tunnel (names and ranges, already checked), for every program.
    SplitRouting routing;

    // The helper's "up" line for this request, without the line end.
    [[nodiscard]] QByteArray upCommand() const;
    // The lines that carry the routing's lists, sent before "up" (each within the helper's line
    // bound); none without a rule.
    [[nodiscard]] QByteArrayList listCommands() const;
    friend bool operator==(const SystemTunnelRequest &, const SystemTunnelRequest &) = default;
};

// The privileged side refused, could not be started, or the user did not consent.
// The message is plain English for the console and the user; it never holds a secret.
class SystemTunnelError : public TunnelError
{
public:
    // What the user can do about it: install pkexec, consent next time, or try again.
    // rulesRemain: the privileged side could not remove its rules, so a block may still hold.
    enum class Reason { failed, unavailable, refused, rulesRemain };

    explicit SystemTunnelError(const QString &message, Reason reason = Reason::failed)
        : TunnelError(message)
        , m_reason(reason)
    {
    }
    [[nodiscard]] Reason reason() const { return m_reason; }

private:
    Reason m_reason;
};

// Sends the locally generated traffic of every program into the user's core, through a small
// privileged helper. One instance per client; calls are serialised.
class SystemTunnel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~SystemTunnel() override = default;

    // False where the platform has no whole-system mode (macOS): the option is not offered there.
    [[nodiscard]] virtual bool isSupported() const = 0;
    // False where the privileged side is missing from this machine (a source build before
    // `make install-helper`): the option says how to get it.
    [[nodiscard]] virtual bool isInstalled() const { return true; }
    // Starts the privileged side if needed (asking for consent) and applies the request; a second
    // call replaces the first. May be called while the user's core is still starting: the helper
    // puts its rules in place at once (new connections are refused until the core listens) and
    // answers once the core listens on its ports, waiting up to 5 s. Throws SystemTunnelError,
    // leaving what was there before (a kill switch's block stays).
    virtual QCoro::Task<> up(SystemTunnelRequest request) = 0;
    // Takes the interception down, the kill switch's block too, and ends the privileged side.
    // Harmless when nothing is up.
    virtual QCoro::Task<> down() = 0;
    // Ends the privileged side as an unasked drop does: the interception goes, but a kill switch's
    // block stays in place (until a later up(), down() of a new side, or cleanUpLeftovers()).
    virtual QCoro::Task<> release() = 0;
    // Removes whatever a crashed earlier run or a drop left (the rules, the helper's children, a
    // kill switch's block). Harmless when nothing is left. Throws SystemTunnelError when the helper
    // cannot be run.
    virtual QCoro::Task<> cleanUpLeftovers() = 0;
    // True between a successful up() and down() or an unasked end.
    [[nodiscard]] virtual bool isUp() const = 0;
    // The next up() or cleanUpLeftovers() asks the user for an administrator's consent (or is
    // asking now): no privileged side of this run has answered yet.
    [[nodiscard]] virtual bool needsConsent() const { return false; }

signals:
    // The privileged side ended without being asked to (killed, crashed); the interception is
    // already gone unless the kill switch holds the block.
    void endedUnasked(const QString &reason);
};

// Ports free on 127.0.0.1 right now, all different: for the core's whole-system inbounds. Empty
// when the system has none to give.
[[nodiscard]] QList<quint16> freeLoopbackPorts(int count);

// Where the package installs the helper.
inline constexpr auto kSystemHelperPath = "/usr/libexec/korvel-vpn/korvel-vpn-system-helper";

// The backend of the platform this build targets; helperProgram is the helper to run (tests pass
// the build tree's).
[[nodiscard]] std::unique_ptr<SystemTunnel> createSystemTunnel(const QString &helperProgram =
                                                                   QString::fromLatin1(kSystemHelperPath));

} // namespace korvel::tunnel
