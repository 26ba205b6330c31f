#pragma once

#include "connection_failure.h"
#include "connection_plan.h"
#include "key_verdict.h"

#include "korvel/tunnel/latency_probe.h"
#include "korvel/tunnel/zeltrun.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace korvel {

class AppServices;

// The connection's one state machine: it owns the core and the order of every start, stop,
// re-apply and lift of the block, and reports what happened as a state and typed reasons. It holds
// no texts and shows nothing; the page, the tray and the notifier observe it.
class ConnectionController : public QObject
{
    Q_OBJECT
public:
    enum class State {
        off,           // nothing of ours runs and no block holds
        connecting,    // a switch-on is on its way (the key check, the server's choice, the core's start)
        on,            // the tunnel serves (or a VPN found at start-up is shown as on)
        reapplying,    // the running whole-system mode takes a new request; the tunnel keeps serving
        reconnecting,  // switched on again with a new server or mode: the old tunnel is gone
        disconnecting, // a stop is on its way
        blocked,       // no tunnel serves and the kill switch's block holds outside traffic
    };
    Q_ENUM(State)

    // One switch-on, a stop or a re-apply: a later one supersedes the ones before.
    using Attempt = quint64;

    explicit ConnectionController(QObject *parent = nullptr);
    ~ConnectionController() override;

    // Makes the core with what the services hand in (they may go first: what a running operation
    // needs is kept until it ends). Runs once; until then every operation finds nothing to do.
    void createCore(AppServices *services);

    [[nodiscard]] State state() const { return m_state; }
    // On or re-applying: the tunnel carries traffic.
    [[nodiscard]] bool serving() const { return m_state == State::on || m_state == State::reapplying; }
    // The mode of the tunnel this controller started and serves; none otherwise (also for a VPN found
    // at start-up).
    [[nodiscard]] std::optional<tunnel::ConnectionType> mode() const { return m_mode; }
    // A tunnel of ours serves or is coming up: a change of mode or server switches it on again.
    [[nodiscard]] bool runsOwnTunnel() const;
    // The kill switch's block holds outside traffic while no tunnel serves.
    [[nodiscard]] bool internetBlocked() const;
    [[nodiscard]] tunnel::Zeltrun *core() const;
    // The address and port the serving whole-system tunnel's core connects to, for the reach check.
    [[nodiscard]] std::optional<tunnel::ProbeEndpoint> serverEndpoint() const;

    // The attempt now current; isSuperseded() says whether a later one has begun since.
    [[nodiscard]] Attempt attempt() const { return m_attempt; }
    [[nodiscard]] bool isSuperseded(Attempt attempt) const { return m_retired || attempt != m_attempt; }
    // Every pending switch-on is dropped from here on (with its key check's wait).
    Attempt supersede();
    // The page goes: nothing pending goes on, and no loss is reported any more.
    void retire();

    // The round button pressed on: a new attempt, shown as connecting until connect() settles it.
    Attempt beginConnect();
    // The key check of the switch-on now current, started here and run beside its other steps: the
    // core starts meanwhile, but the proxy is set, the whole-system mode confirmed and the state on
    // only once the key is found active. A key found inactive stops the core and fails the switch-on
    // with keyInactive, whatever else went wrong.
    void checkKeyAlongside(QCoro::Task<bool> check);
    // Starts the tunnel the plan asks for, unless the attempt was superseded on the way. Failures
    // settle the state and come as failed().
    QCoro::Task<> connect(ConnectionPlan plan, Attempt attempt);
    // A switch-on that cannot go (before or after the core's start): once its key check has answered,
    // what was begun stops (a block a drop left stays) and failed() says why (keyInactive for a key
    // found inactive).
    QCoro::Task<> fail(ConnectionFailure reason, Attempt attempt);
    // The round button pressed off: shown as disconnecting until the stop is done.
    void beginDisconnect();
    // Stops whatever runs; an unasked stop keeps a kill switch's block.
    QCoro::Task<> disconnect(tunnel::Zeltrun::StopKind kind = tunnel::Zeltrun::StopKind::asked);
    // The first half of switching on again with a new server or mode: what runs stops. Answers the
    // attempt the switch-on that follows belongs to.
    QCoro::Task<Attempt> stopToReconnect();
    // The tunnel went down without the user asking (the key rejected, the server out of reach): it
    // stops, keeping a kill switch's block, and lost() says why.
    QCoro::Task<> drop(ConnectionLoss reason);
    // The serving whole-system mode gets its request again (the servers' addresses looked up anew)
    // with the kill switch as it is now; reapplied() follows, or a drop.
    QCoro::Task<> reapply();
    // "Откл" while blocked and no tunnel runs.
    QCoro::Task<> liftBlock();
    // The kill switch changed: a whole-system tunnel that serves (or is coming up) takes it.
    void applyKillSwitch(bool on);
    // What goes past the tunnel changed: a whole-system tunnel that serves takes it at once (the
    // next switch-on otherwise).
    void applyRouting(tunnel::SplitRouting routing);
    // The servers the service lists now: a re-apply lets them all go directly.
    void setListedServers(QStringList servers);
    // A VPN found at start-up is shown as on (no core of ours runs).
    void adoptFoundTunnel();

signals:
    void stateChanged(korvel::ConnectionController::State state);
    void failed(korvel::ConnectionFailure reason, korvel::ConnectionController::Attempt attempt);
    // `attempt` is the one current once the failed operation has settled.
    // `wasServing`: the tunnel carried traffic when it went down (otherwise it was still coming up).
    void lost(korvel::ConnectionLoss reason, bool wasServing);
    // The serving whole-system mode took its request again; `attempt` is current at that moment.
    void reapplied(korvel::ConnectionController::Attempt attempt);

private:
    struct CoreHandle;
    struct WholeSystemPlan
    {
        QString serverAddress; // what the chosen server resolved to; empty when it did not
        quint16 serverPort = 0; // the link's: where the core reaches every server
        tunnel::SystemTunnelRequest request;
    };

    // The one setter of the state.
    void setState(State state);
    [[nodiscard]] bool blockHeld() const;
    // After a stop: off, or blocked while the kill switch's block holds.
    void settle();
    QCoro::Task<WholeSystemPlan> planWholeSystem(ConnectionPlan plan);
    // Stops the core; answers whether nothing else began meanwhile (then the state settles).
    QCoro::Task<bool> stopCore(tunnel::Zeltrun::StopKind kind);
    void onCoreEnded(ConnectionLoss reason);

    QPointer<AppServices> m_services;
    std::shared_ptr<CoreHandle> m_core;
    State m_state = State::off;
    std::optional<tunnel::ConnectionType> m_mode;
    // The plan of the tunnel that serves and the address its core connects to (whole-system mode).
    ConnectionPlan m_plan;
    QString m_serverAddress;
    bool m_killSwitch = false;
    // The current switch-on's key check; none once it was used or the switch-on superseded.
    std::shared_ptr<KeyVerdict> m_keyVerdict;
    Attempt m_attempt = 0;
    bool m_retired = false;
};

} // namespace korvel
