/*
 * Turns a change of network into a re-apply, and a finished re-apply into a check that the server
 * can be reached. The steps are linked through the controller: networkChanged() starts reapply(),
 * whose reapplied() signal starts checkReach(), which drops the tunnel if no probe succeeds in
 * time. The coroutines run detached, so they test a guarded pointer after a wait before touching
 * members again.
 */
#include "connection_health.h"

#include "app_services.h"
#include "help/run_detached.h"

#include "korvel/engine/Console.h"

#include <QCoroSignal>
#include <QCoroTimer>

using namespace Qt::StringLiterals;

namespace korvel {

ConnectionHealth::ConnectionHealth(ConnectionController *controller, AppServices *services, QObject *parent)
    : QObject(parent)
    , m_controller(controller)
    , m_services(services)
    , m_events(services ? services->networkEvents() : nullptr)
{
    if (m_events)
        connect(m_events.get(), &tunnel::NetworkEvents::changed, this, &ConnectionHealth::networkChanged);
    if (m_controller) {
        connect(m_controller, &ConnectionController::reapplied, this,
                [this](ConnectionController::Attempt attempt) { runDetached(checkReach(attempt)); });
    }
}

void ConnectionHealth::networkChanged()
{
    // The mode is empty for a VPN found at start-up, so that one fails the comparison even though
    // it counts as serving.
    if (m_controller && m_controller->serving() && m_controller->mode() == tunnel::ConnectionType::wholeSystem)
        runDetached(m_controller->reapply());
}

QCoro::Task<> ConnectionHealth::checkReach(ConnectionController::Attempt attempt)
{
    QPointer<ConnectionHealth> self(this);
    const std::optional<tunnel::ProbeEndpoint> endpoint = m_controller ? m_controller->serverEndpoint() : std::nullopt;
    if (!endpoint || !m_services || !m_services->latencyProbe().connect)
        co_return; // nothing to check against: the re-applied rules stand
    const tunnel::ProbeEndpoint target = *endpoint;
    const AppServices::LatencyProbeParts parts = m_services->latencyProbe();
    const std::chrono::milliseconds bound = m_services->reachBound();
    const bool answers = co_await serverAnswers(target, parts.connect, parts.clock, bound);
    // `self` comes first because the other tests read members. A superseded attempt means the
    // result belongs to an earlier operation and must not drop what runs now.
    if (!self || !m_controller || m_controller->isSuperseded(attempt) || answers)
        co_return;
    // As a start that failed: the page says so, and a kill switch keeps its block.
    consoleLine(u"The tunnel does not serve after a change of network; it is switched off."_s);
    co_await m_controller->drop(ConnectionLoss::notServingAfterChange);
}

QCoro::Task<bool> ConnectionHealth::serverAnswers(tunnel::ProbeEndpoint endpoint, tunnel::LatencyProbe::Connect connect,
                                                  tunnel::LatencyProbe::Clock clock, std::chrono::milliseconds bound)
{
    QPointer<ConnectionHealth> self(this);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        tunnel::LatencyProbe probe(connect, clock);
        probe.measure({endpoint});
        // Each attempt is bounded by the probe itself.
        if (probe.isRunning())
            co_await qCoro(&probe, &tunnel::LatencyProbe::finished);
        if (!self)
            co_return false;
        if (probe.results().value(0))
            co_return true;
        // Tested only after a failed probe, so even a zero bound gets one try. The bound can be
        // overrun: with 5 s, a failure at 4.5 s still leads to the pause and another probe at
        // about 5.5 s.
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        co_await QCoro::sleepFor(std::chrono::seconds(1));
        if (!self)
            co_return false;
    }
}

} // namespace korvel
