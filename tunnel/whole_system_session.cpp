#include "korvel/tunnel/whole_system_session.h"

#include <korvel/engine/Console.h>

#include <exception>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

void WholeSystemSession::setSystemTunnel(SystemTunnel *systemTunnel)
{
    if (m_systemTunnel)
        m_systemTunnel->disconnect(this);
    m_systemTunnel = systemTunnel;
    if (m_systemTunnel)
        connect(m_systemTunnel, &SystemTunnel::endedUnasked, this, &WholeSystemSession::endedUnasked);
}

QCoro::Task<> WholeSystemSession::begin(quint16 socksPort)
{
    m_request.socksPort = socksPort;
    m_asked = true;
    const SystemTunnelRequest request = m_request;
    co_await m_systemTunnel->up(request);
}

QCoro::Task<> WholeSystemSession::reapply(SystemTunnelRequest request)
{
    // The ports are the running core's.
    request.socksPort = m_request.socksPort;
    request.redirectPort = m_request.redirectPort;
    request.lookupPort = m_request.lookupPort;
    co_await m_systemTunnel->up(request);
    m_request = request;
}

QCoro::Task<> WholeSystemSession::liftBlock()
{
    co_await m_systemTunnel->cleanUpLeftovers();
    m_blockHeld = false;
    m_asked = false;
}

QCoro::Task<> WholeSystemSession::takeDown(StopKind kind)
{
    if (!m_systemTunnel)
        co_return;
    const bool active = m_asked || m_systemTunnel->isUp();
    if (!active && !m_blockHeld)
        co_return;
    const bool keepBlock = kind == StopKind::unasked && (m_blockHeld || m_request.killSwitch);
    try {
        if (keepBlock) {
            // The privileged side takes its interception with it and leaves the block. The marker
            // stays too, so a start after a crash still knows of the block.
            co_await m_systemTunnel->release();
            m_blockHeld = true;
        } else {
            // No privileged side runs that could be told "down" while a block is held: its
            // clean-up lifts the block.
            if (m_blockHeld && !m_systemTunnel->isUp())
                co_await m_systemTunnel->cleanUpLeftovers();
            else
                co_await m_systemTunnel->down();
            m_blockHeld = false;
            m_asked = false;
        }
    } catch (const SystemTunnelError &e) {
        // Rules that could not be removed may still block the machine: shown as the block it is,
        // which "Откл" lifts again, never as switched off.
        if (e.reason() == SystemTunnelError::Reason::rulesRemain)
            m_blockHeld = true;
        consoleLine(u"The whole-system mode could not be switched off: %1"_s.arg(e.message()));
    } catch (const std::exception &e) {
        // The marker stays, so the next start removes what is left.
        consoleLine(u"The whole-system mode could not be switched off: %1"_s.arg(QString::fromUtf8(e.what())));
    }
}

} // namespace korvel::tunnel
