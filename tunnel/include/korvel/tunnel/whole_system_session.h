#pragma once

#include "system/SystemTunnel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

namespace korvel::tunnel {

// Who ends the tunnel: the user (a switch-off, a quit), or something else (the core ended, the key
// rejected, the server out of reach after a network change). Only an unasked end keeps a kill
// switch's block.
enum class StopKind { asked, unasked };

// The whole-system mode of one controller: the request the privileged side was given, whether a
// start asked it up, and the kill switch's block with its keep-or-release rule. The controller
// decides when; this decides what the privileged side is told.
class WholeSystemSession : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The privileged side; it must outlive this session. Without one the mode's starts fail.
    void setSystemTunnel(SystemTunnel *systemTunnel);
    [[nodiscard]] bool hasSystemTunnel() const { return m_systemTunnel; }
    [[nodiscard]] bool isSupported() const { return m_systemTunnel && m_systemTunnel->isSupported(); }

    // The request of the start now under way (an empty one for the proxy mode).
    void prepare(SystemTunnelRequest request) { m_request = std::move(request); }
    [[nodiscard]] const SystemTunnelRequest &request() const { return m_request; }
    // Sends the request with the core's SOCKS port as soon as the core is launched, so the consent
    // and the rules overlap the core's start; the answer comes once the core listens.
    QCoro::Task<> begin(quint16 socksPort);
    // The start went through: the interception's "up" replaced any block (with its own, or none).
    void started() { m_blockHeld = false; }
    // Swaps the running mode's rules for the new request in one step (the running core's ports).
    QCoro::Task<> reapply(SystemTunnelRequest request);
    // Takes the mode down if a start asked for it or a block is held: an asked end lifts everything,
    // an unasked one keeps the kill switch's block. Failures are logged, never thrown.
    QCoro::Task<> takeDown(StopKind kind);
    // Removes the block a drop or an earlier run left. Throws SystemTunnelError when the privileged
    // side could not be run (the block stays).
    QCoro::Task<> liftBlock();

    // A start asked the privileged side up and no down() has succeeded since.
    [[nodiscard]] bool asked() const { return m_asked; }
    [[nodiscard]] bool isUp() const { return m_systemTunnel && m_systemTunnel->isUp(); }
    [[nodiscard]] bool blockHeld() const { return m_blockHeld; }
    void adoptBlock() { m_blockHeld = true; }
    // How a start that fails ends: a block a drop left before it stays.
    [[nodiscard]] StopKind failedStartKind() const { return m_blockHeld ? StopKind::unasked : StopKind::asked; }

signals:
    // The privileged side ended without being asked to.
    void endedUnasked(const QString &reason);

private:
    QPointer<SystemTunnel> m_systemTunnel;
    bool m_asked = false;
    SystemTunnelRequest m_request;
    bool m_blockHeld = false;
};

} // namespace korvel::tunnel
