#pragma once

#include "connection_controller.h"

#include "korvel/tunnel/latency_probe.h"
#include "korvel/tunnel/network/NetworkEvents.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>

namespace korvel {

class AppServices;

// Watches the serving tunnel from outside: after a wake-up or a change of network the whole-system
// mode is applied again, and after every re-apply the server must answer (directly, as the core
// reaches it) within the bound; otherwise the controller drops the tunnel. An observer of the
// controller and of the network events; the controller knows nothing of it.
class ConnectionHealth : public QObject
{
    Q_OBJECT
public:
    // The probe and the bound of the reach check come from the services at each check.
    ConnectionHealth(ConnectionController *controller, AppServices *services, QObject *parent = nullptr);

    // A wake-up or a change of network (also what the network events report).
    void networkChanged();

private:
    QCoro::Task<> checkReach(ConnectionController::Attempt attempt);
    // Whether the server answers within the bound.
    QCoro::Task<bool> serverAnswers(tunnel::ProbeEndpoint endpoint, tunnel::LatencyProbe::Connect connect,
                                    tunnel::LatencyProbe::Clock clock, std::chrono::milliseconds bound);

    QPointer<ConnectionController> m_controller;
    QPointer<AppServices> m_services;
    std::shared_ptr<tunnel::NetworkEvents> m_events; // kept while watched
};

} // namespace korvel
