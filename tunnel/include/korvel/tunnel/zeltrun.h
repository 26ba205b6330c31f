#pragma once

#include "async_gate.h"
#include "core_process.h"
#include "errors.h"
#include "proxy/SystemProxy.h"
#include "recovery_marker.h"
#include "split_routing.h"
#include "system/SystemTunnel.h"
#include "whole_system_session.h"
#include "zeltrun_platform_interface.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace korvel::tunnel {

// Tunnel modes: the core as a local proxy behind the system proxy, and that plus every program's
// traffic sent into it by the privileged side (SystemTunnel).
enum class ConnectionType { systemProxy, wholeSystem };
// Tunnel states reported to the status callback.
enum class ConnectionState { disconnected };

[[nodiscard]] QString toString(ConnectionType type);  // "ConnectionType.systemProxy", "ConnectionType.wholeSystem"
[[nodiscard]] QString toString(ConnectionState state); // "ConnectionState.disconnected"

// The tunnel status record handed to the status callback.
struct V2rayStatus
{
    std::chrono::microseconds duration{0};
    ConnectionState state = ConnectionState::disconnected;
    qint64 download = 0;
    qint64 upload = 0;
    qint64 totalDownload = 0;
    qint64 totalUpload = 0;

    // "V2rayStatus(duration: 0:00:00.000000, state: ConnectionState.disconnected, download: 0, ...)"
    [[nodiscard]] QString toString() const;
    friend bool operator==(const V2rayStatus &, const V2rayStatus &) = default;
};

// The status every stop reports.
inline constexpr V2rayStatus kStopStatus{};

// Runs the "xray" core as a child process and points the system proxy at it: the order of a start
// and a stop, over the core's process, the recovery marker and the whole-system session.
// The instance must be outlived by the platform and the proxy backend it is given, and must itself
// outlive its running operations (await stopV2Ray before destroying it; destruction kills the core).
class Zeltrun : public QObject
{
    Q_OBJECT
public:
    using LogListener = std::function<void(const QString &line)>;
    using StatusListener = std::function<void(const V2rayStatus &status)>;
    // Answers the application-support folder (may not exist yet); empty text when unknown.
    using SupportFolderProvider = std::function<QCoro::Task<QString>()>;

    // Bounds of the waits around the core's life.
    struct Timeouts
    {
        std::chrono::milliseconds portReady{8000}; // launch until the SOCKS port accepts
        std::chrono::milliseconds terminate{3000}; // SIGTERM until the core must be gone
        std::chrono::milliseconds kill{3000};      // SIGKILL until the core is reaped
    };

    Zeltrun(LogListener logListener, StatusListener statusListener, ZeltrunPlatform &platform,
            SystemProxy &systemProxy, SupportFolderProvider supportFolder, QObject *parent = nullptr);
    ~Zeltrun() override;

    // Asked once the core listens, before anything points at it: whether the tunnel may be used.
    using GoAhead = std::function<QCoro::Task<bool>()>;

    // Checks the configuration, writes "config.json", runs the core until its SOCKS port accepts and
    // sets the system proxy; in the whole-system mode then asks the system tunnel to send every
    // program's traffic into the core (`wholeSystem`, its SOCKS port taken from the configuration).
    // With a `goAhead`, what runs beside the core's start (a check the tunnel depends on) is awaited
    // before the proxy is set and the whole-system mode confirmed; a "no" throws StartWithdrawn.
    // With a rule in `routing` the core also reads its routing file (see core_routing.h); without
    // one it runs on config.json and its log settings alone, as before there were rules.
    // Throws TunnelError (or the channel's error, or SystemTunnelError); on failure the core it
    // launched is terminated, the system tunnel is down and the proxy is left as it was (switched
    // off if setting it failed).
    QCoro::Task<> startV2Ray(QString config, ConnectionType connectionType = ConnectionType::systemProxy,
                             SystemTunnelRequest wholeSystem = {}, GoAhead goAhead = {}, SplitRouting routing = {});

    // Who ends the tunnel (see whole_system_session.h).
    using StopKind = tunnel::StopKind;

    // Takes the whole-system mode down if a start asked for it, terminates the core and waits until
    // it is gone, switches the system proxy off and reports kStopStatus. Never throws for a proxy or
    // system tunnel failure (logged in one line); safe when idle. An asked stop lifts a kill switch's
    // block (also one a drop or an earlier run left); an unasked one keeps it when the tunnel had
    // the kill switch on.
    QCoro::Task<> stopV2Ray(StopKind kind = StopKind::asked);

    // Sends a new request to the running whole-system mode (a wake-up, a network change, the kill
    // switch changed): the privileged side swaps its rules in one step, so nothing goes out directly
    // meanwhile. Throws SystemTunnelError; does nothing unless the whole-system mode is running.
    QCoro::Task<> reapplySystemTunnel(SystemTunnelRequest request);
    // The request the running whole-system mode was last given (with its SOCKS port).
    [[nodiscard]] SystemTunnelRequest systemTunnelRequest() const { return m_session.request(); }

    // A kill switch's block holds outside traffic: the tunnel dropped unasked with the kill switch
    // on, or an earlier run left one (adoptBlock). A successful start replaces it; an asked stop or
    // liftBlock() lifts it.
    [[nodiscard]] bool blockHeld() const { return m_session.blockHeld(); }
    void adoptBlock() { m_session.adoptBlock(); }
    // "Откл" while blocked and no tunnel runs: lifts the block and removes the marker. Throws
    // SystemTunnelError when the privileged side could not be run (the block stays).
    QCoro::Task<> liftBlock();

    // Empty text switches the proxy off; otherwise "protocol://host:port" points it there. While it
    // points there a marker in the support folder records it (see proxy_marker.h).
    // Throws TunnelError "inbound proxy is not valid." before any command for an unreadable address.
    QCoro::Task<> setSystemProxy(QString proxy);

    [[nodiscard]] bool isCoreRunning() const;
    [[nodiscard]] qint64 corePid() const; // 0 when no core runs
    [[nodiscard]] ConnectionType connectionType() const { return m_connectionType; }
    [[nodiscard]] QString configFilePath() const { return m_configPath; } // empty before the first write
    void setTimeouts(const Timeouts &timeouts) { m_timeouts = timeouts; }
    // The whole-system mode's privileged side; it must outlive this controller. Without one that
    // mode's starts fail.
    void setSystemTunnel(SystemTunnel *systemTunnel);

signals:
    // The core ended without being asked to; the proxy is already off and the stop status reported.
    void unexpectedExit(int exitCode);
    // The whole-system mode's privileged side ended without being asked to; the core has been
    // stopped, the proxy is off and the stop status reported.
    void systemTunnelEnded(const QString &reason);

private:
    struct ProxyAddress
    {
        QString text; // protocol://listen:port
        QString listen;
        quint16 port = 0;
    };
    enum class CoreState { idle, starting, running, stopping };

    [[nodiscard]] ProxyAddress validateConfig(const QString &config) const;
    // Writes the core's files and starts it (unless it runs) with the marker written ahead;
    // m_core.waitUntilListening() follows.
    QCoro::Task<> launchXRay(QString config, ProxyAddress address, SplitRouting routing);
    QCoro::Task<> stopXRay();
    QCoro::Task<> switchProxyOffLogged();
    // What the marker records for a proxy pointing at `proxy`; none for an unreadable address.
    [[nodiscard]] std::optional<ProxyMarkerRecord> markerRecord(const QString &proxy) const;
    void onCoreFinished(int exitCode);
    QCoro::Task<> cleanUpAfterUnexpectedExit(int exitCode);
    void onSystemTunnelEnded(const QString &reason);
    QCoro::Task<> cleanUpAfterSystemTunnelEnded(QString reason);

    StatusListener m_statusListener;
    ZeltrunPlatform &m_platform;
    SystemProxy &m_systemProxy;
    SupportFolderProvider m_supportFolder;
    CoreProcess m_core;
    RecoveryMarker m_marker;
    WholeSystemSession m_session;
    ConnectionType m_connectionType = ConnectionType::systemProxy;
    CoreState m_state = CoreState::idle;
    Timeouts m_timeouts;
    QString m_configPath;
    AsyncGate m_gate;
};

} // namespace korvel::tunnel
