#include "connection_controller.h"

#include "app_services.h"
#include "connection/core_operations.h"
#include "help/run_detached.h"
#include "services/serverce.h"

#include "korvel/engine/Console.h"
#include "korvel/tunnel/convert_mobile_to_desktop.h"
#include "korvel/tunnel/host_lookup.h"

#include <QUrl>

#include <exception>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

QCoro::Task<QString> supportFolderOf(QPointer<AppServices> services)
{
    if (!services)
        co_return QString();
    co_return co_await services->applicationSupportFolder();
}

// What the privileged side's error means for the user, among the three failures the caller tells
// apart (pkexec missing, consent refused, anything else).
ConnectionFailure failureOf(const tunnel::SystemTunnelError &error, ConnectionFailure unavailable,
                            ConnectionFailure refused, ConnectionFailure failed)
{
    switch (error.reason()) {
    case tunnel::SystemTunnelError::Reason::unavailable:
        return unavailable;
    case tunnel::SystemTunnelError::Reason::refused:
        return refused;
    case tunnel::SystemTunnelError::Reason::failed:
    case tunnel::SystemTunnelError::Reason::rulesRemain: // to the user, a try that did not go
        break;
    }
    return failed;
}

// The core's start goes on to the proxy only for a key found active.
QCoro::Task<bool> keyGoesAhead(std::shared_ptr<KeyVerdict> verdict)
{
    co_return co_await KeyVerdict::await(std::move(verdict)) == KeyVerdict::Answer::active;
}

} // namespace

// The core outlives the controller while one of its operations still runs, so a stop begun as the
// page goes finishes even when the page is gone right after.
struct ConnectionController::CoreHandle
{
    // What the core works with, kept here as long as the core may still run.
    std::shared_ptr<tunnel::ZeltrunPlatform> platform;
    std::shared_ptr<tunnel::SystemProxy> systemProxy;
    std::shared_ptr<tunnel::SystemTunnel> systemTunnel;
    std::shared_ptr<CoreOperations> operations;
    tunnel::Zeltrun *core = nullptr;
    int busy = 0;
    bool ownerGone = false;
};

namespace {

// Held for the length of one operation on the core: counted for the engine, and the core is not
// deleted under it.
template<typename Handle>
class CoreBusy
{
public:
    explicit CoreBusy(std::shared_ptr<Handle> handle)
        : m_handle(std::move(handle))
    {
        ++m_handle->busy;
        m_handle->operations->begin();
    }
    ~CoreBusy()
    {
        m_handle->operations->end();
        if (--m_handle->busy == 0 && m_handle->ownerGone)
            m_handle->core->deleteLater();
    }
    CoreBusy(const CoreBusy &) = delete;
    CoreBusy &operator=(const CoreBusy &) = delete;

private:
    std::shared_ptr<Handle> m_handle;
};

} // namespace

ConnectionController::ConnectionController(QObject *parent)
    : QObject(parent)
{
}

ConnectionController::~ConnectionController()
{
    if (m_core) {
        m_core->ownerGone = true;
        m_core->core->disconnect(this);
        if (m_core->busy == 0)
            delete m_core->core;
    }
}

void ConnectionController::createCore(AppServices *services)
{
    if (m_core || !services)
        return;
    m_services = services;
    m_core = std::make_shared<CoreHandle>();
    m_core->platform = services->zeltrunPlatform();
    m_core->systemProxy = services->systemProxy();
    m_core->systemTunnel = services->systemTunnel();
    m_core->operations = services->coreOperations();
    const QPointer<AppServices> guarded(services);
    // The client keeps no core log and shows no core status.
    m_core->core = new tunnel::Zeltrun([](const QString &) {}, [](const tunnel::V2rayStatus &) {}, *m_core->platform,
                                       *m_core->systemProxy, [guarded]() { return supportFolderOf(guarded); });
    m_core->core->setSystemTunnel(m_core->systemTunnel.get());
    QObject::connect(m_core->core, &tunnel::Zeltrun::unexpectedExit, this,
                     [this] { onCoreEnded(ConnectionLoss::coreEnded); });
    QObject::connect(m_core->core, &tunnel::Zeltrun::systemTunnelEnded, this,
                     [this] { onCoreEnded(ConnectionLoss::wholeSystemEnded); });
    // The previous run was killed with the kill switch holding: shown until switched on or off.
    if (services->blockLeftAtStart())
        m_core->core->adoptBlock();
    settle();
}

void ConnectionController::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged(state);
}

bool ConnectionController::blockHeld() const
{
    return m_core && m_core->core->blockHeld();
}

void ConnectionController::settle()
{
    setState(blockHeld() ? State::blocked : State::off);
}

bool ConnectionController::runsOwnTunnel() const
{
    return m_state == State::connecting || m_state == State::reconnecting || (serving() && m_mode);
}

bool ConnectionController::internetBlocked() const
{
    return blockHeld() && !serving();
}

tunnel::Zeltrun *ConnectionController::core() const
{
    return m_core ? m_core->core : nullptr;
}

std::optional<tunnel::ProbeEndpoint> ConnectionController::serverEndpoint() const
{
    std::optional<tunnel::ProbeEndpoint> endpoint = tunnel::coreEndpoint(m_plan.accessLink, m_plan.server);
    if (endpoint && !m_serverAddress.isEmpty())
        endpoint->host = m_serverAddress;
    return endpoint;
}

ConnectionController::Attempt ConnectionController::supersede()
{
    if (const std::shared_ptr<KeyVerdict> verdict = std::exchange(m_keyVerdict, nullptr))
        verdict->withdraw();
    return ++m_attempt;
}

void ConnectionController::checkKeyAlongside(QCoro::Task<bool> check)
{
    if (const std::shared_ptr<KeyVerdict> earlier = std::exchange(m_keyVerdict, nullptr))
        earlier->withdraw();
    m_keyVerdict = KeyVerdict::start(std::move(check));
}

void ConnectionController::retire()
{
    m_retired = true;
    supersede();
}

ConnectionController::Attempt ConnectionController::beginConnect()
{
    const Attempt attempt = supersede();
    setState(State::connecting);
    return attempt;
}

void ConnectionController::beginDisconnect()
{
    supersede();
    setState(State::disconnecting);
}

void ConnectionController::adoptFoundTunnel()
{
    if (m_state == State::off || m_state == State::blocked)
        setState(State::on);
}

QCoro::Task<> ConnectionController::connect(ConnectionPlan plan, Attempt attempt)
{
    QPointer<ConnectionController> self(this);
    if (!m_core || isSuperseded(attempt))
        co_return;
    m_killSwitch = plan.killSwitch;
    const bool wholeSystem = plan.mode == tunnel::ConnectionType::wholeSystem;
    WholeSystemPlan route;
    if (wholeSystem) {
        // The core connects to the server's address, never asking a resolver through its own tunnel;
        // the servers and the service go directly.
        route = co_await planWholeSystem(plan);
        if (!self || isSuperseded(attempt))
            co_return;
        if (route.serverAddress.isEmpty()) {
            co_await fail(ConnectionFailure::serverNotFound, attempt);
            co_return;
        }
        route.request.killSwitch = plan.killSwitch;
        route.request.routing = plan.routing;
    }
    // Where the interception sends every program's connections and look-ups: the core's own ports.
    std::optional<tunnel::InterceptionInbounds> interception;
    if (wholeSystem) {
        const QList<quint16> ports = tunnel::freeLoopbackPorts(2);
        if (ports.size() == 2) {
            route.request.redirectPort = ports[0];
            route.request.lookupPort = ports[1];
            interception = tunnel::InterceptionInbounds{ports[0], ports[1], route.request.dns};
        }
    }
    QString config;
    try {
        if (!wholeSystem || interception)
            config = tunnel::buildCoreConfiguration(plan.accessLink, plan.server, route.serverAddress, interception);
    } catch (const std::exception &error) {
        consoleLine(u"The core configuration could not be built: "_s + QString::fromUtf8(error.what()));
    }
    if (config.isEmpty()) {
        co_await fail(ConnectionFailure::startFailed, attempt);
        co_return;
    }
    // Shown as on only once the core serves: a start that fails never claims it.
    std::optional<ConnectionFailure> failure;
    const std::shared_ptr<CoreHandle> handle = m_core;
    {
        const CoreBusy busy(handle);
        const tunnel::ConnectionType mode = plan.mode;
        tunnel::SystemTunnelRequest request = route.request;
        // In the whole-system mode the helper's rules send listed traffic past the core: a direct
        // connection of the core's own would be intercepted again and loop back into it.
        tunnel::SplitRouting routing = mode == tunnel::ConnectionType::wholeSystem ? tunnel::SplitRouting{} : plan.routing;
        tunnel::Zeltrun::GoAhead goAhead;
        if (m_keyVerdict)
            goAhead = [verdict = m_keyVerdict]() { return keyGoesAhead(verdict); };
        try {
            co_await handle->core->startV2Ray(std::move(config), mode, std::move(request), std::move(goAhead),
                                                 std::move(routing));
        } catch (const tunnel::StartWithdrawn &) {
            // Unless superseded (then this attempt ends below), the key was found inactive.
            failure = ConnectionFailure::keyInactive;
        } catch (const tunnel::SystemTunnelError &error) {
            failure = failureOf(error, ConnectionFailure::wholeSystemUnavailable, ConnectionFailure::wholeSystemRefused,
                                ConnectionFailure::wholeSystemFailed);
            consoleLine(u"Every program's traffic could not be sent through the tunnel: "_s + error.message());
        } catch (const std::exception &error) {
            failure = ConnectionFailure::startFailed;
            consoleLine(u"The tunnel could not be started: "_s + QString::fromUtf8(error.what()));
        }
    }
    // A user who has switched off or moved on in the meantime has stopped this attempt already.
    if (!self || isSuperseded(attempt))
        co_return;
    if (failure) {
        co_await fail(*failure, attempt);
        co_return;
    }
    m_keyVerdict.reset();
    m_mode = plan.mode;
    m_plan = std::move(plan);
    m_serverAddress = route.serverAddress;
    setState(State::on);
    // The kill switch changed while the tunnel was coming up: the running mode takes it now.
    if (wholeSystem && handle->core->systemTunnelRequest().killSwitch != m_killSwitch)
        runDetached(reapply());
}

QCoro::Task<ConnectionController::WholeSystemPlan> ConnectionController::planWholeSystem(ConnectionPlan plan)
{
    WholeSystemPlan route;
    const QPointer<AppServices> services(m_services);
    if (!services)
        co_return route;
    route.request.dns = services->systemTunnelDns();
    // The core reaches every server on the link's port; the client reaches the service over HTTPS.
    const std::optional<tunnel::ProbeEndpoint> core = tunnel::coreEndpoint(plan.accessLink, plan.server);
    route.serverPort = core ? core->port : 0;
    QList<std::pair<QString, quint16>> hosts;
    const auto add = [&hosts](const QString &host, quint16 port) {
        if (!host.isEmpty() && port != 0 && !hosts.contains(std::pair(host, port)))
            hosts.append({host, port});
    };
    add(plan.server, route.serverPort);
    for (const QString &listed : std::as_const(plan.listedServers))
        add(listed, route.serverPort);
    if (const ServiceClient *client = services->serviceClient())
        add(QUrl(client->apiOrigin()).host(), 443);

    // All at once (tasks run until their first wait), then collected in order.
    std::vector<QCoro::Task<QList<QHostAddress>>> lookups;
    lookups.reserve(hosts.size());
    for (const auto &[host, port] : std::as_const(hosts))
        lookups.push_back(services->lookUpHost(host));
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        const QList<QHostAddress> addresses = co_await lookups[i];
        if (i == 0 && hosts.at(0).first == plan.server)
            route.serverAddress = tunnel::preferredAddress(addresses).toString();
        for (const QHostAddress &address : addresses) {
            const tunnel::DirectEndpoint endpoint{address.toString(), hosts.at(qsizetype(i)).second};
            // Loopback is never intercepted.
            if (!address.isLoopback() && !route.request.bypass.contains(endpoint))
                route.request.bypass << endpoint;
        }
    }
    co_return route;
}

QCoro::Task<> ConnectionController::fail(ConnectionFailure reason, Attempt attempt)
{
    QPointer<ConnectionController> self(this);
    // The key's verdict comes first: a key found inactive is what the user is told.
    if (!isSuperseded(attempt) && reason != ConnectionFailure::keyInactive) {
        const std::shared_ptr<KeyVerdict> verdict = m_keyVerdict;
        const KeyVerdict::Answer answer = co_await KeyVerdict::await(verdict);
        if (!self)
            co_return;
        if (answer == KeyVerdict::Answer::inactive)
            reason = ConnectionFailure::keyInactive;
    }
    if (!isSuperseded(attempt))
        attempt = supersede();
    // Not the user's switch-off: a block a drop left stays, so trying again opens no direct path.
    const bool settled = co_await stopCore(tunnel::Zeltrun::StopKind::unasked);
    if (!self)
        co_return;
    if (settled)
        settle();
    emit failed(reason, attempt);
}

QCoro::Task<bool> ConnectionController::stopCore(tunnel::Zeltrun::StopKind kind)
{
    QPointer<ConnectionController> self(this);
    const Attempt mine = m_attempt;
    if (m_core) {
        const std::shared_ptr<CoreHandle> handle = m_core;
        const CoreBusy busy(handle);
        try {
            co_await handle->core->stopV2Ray(kind);
        } catch (const std::exception &error) {
            consoleLine(u"The tunnel could not be stopped cleanly: "_s + QString::fromUtf8(error.what()));
        }
    }
    if (!self)
        co_return false;
    m_mode.reset();
    co_return mine == m_attempt;
}

QCoro::Task<> ConnectionController::disconnect(tunnel::Zeltrun::StopKind kind)
{
    QPointer<ConnectionController> self(this);
    const bool settled = co_await stopCore(kind);
    if (self && settled)
        settle();
}

QCoro::Task<ConnectionController::Attempt> ConnectionController::stopToReconnect()
{
    QPointer<ConnectionController> self(this);
    const Attempt attempt = supersede();
    setState(State::reconnecting);
    co_await stopCore(tunnel::Zeltrun::StopKind::asked);
    co_return attempt;
}

QCoro::Task<> ConnectionController::drop(ConnectionLoss reason)
{
    QPointer<ConnectionController> self(this);
    const bool wasServing = serving() && !m_retired;
    supersede();
    setState(State::disconnecting);
    // Not the user's own switch-off: a kill switch keeps its block.
    const bool settled = co_await stopCore(tunnel::Zeltrun::StopKind::unasked);
    if (!self)
        co_return;
    if (settled)
        settle();
    emit lost(reason, wasServing);
}

void ConnectionController::onCoreEnded(ConnectionLoss reason)
{
    // The core has already stopped what was left and switched the proxy off.
    const bool wasServing = serving() && !m_retired;
    supersede();
    m_mode.reset();
    settle();
    emit lost(reason, wasServing);
}

void ConnectionController::setListedServers(QStringList servers)
{
    m_plan.listedServers = std::move(servers);
}

void ConnectionController::applyKillSwitch(bool on)
{
    m_killSwitch = on;
    // A running whole-system tunnel takes the new request without a reconnect.
    if (m_mode == tunnel::ConnectionType::wholeSystem && m_core)
        runDetached(reapply());
}

void ConnectionController::applyRouting(tunnel::SplitRouting routing)
{
    if (m_plan.routing == routing)
        return;
    m_plan.routing = std::move(routing);
    // The helper kept for the run takes the new lists: no new consent, other connections kept.
    if (m_mode == tunnel::ConnectionType::wholeSystem && m_core)
        runDetached(reapply());
}

QCoro::Task<> ConnectionController::reapply()
{
    QPointer<ConnectionController> self(this);
    if (!m_core || m_retired || m_mode != tunnel::ConnectionType::wholeSystem)
        co_return;
    const Attempt attempt = m_attempt;
    const std::shared_ptr<CoreHandle> handle = m_core;
    tunnel::SystemTunnelRequest request = handle->core->systemTunnelRequest();
    request.killSwitch = m_killSwitch;
    request.routing = m_plan.routing;
    // Built anew from what the names give now, so it never grows; the running core keeps the
    // address it started with, which stays too.
    const ConnectionPlan plan = m_plan;
    const WholeSystemPlan route = co_await planWholeSystem(plan);
    if (!self || isSuperseded(attempt))
        co_return;
    request.bypass = route.request.bypass;
    const tunnel::DirectEndpoint inUse{m_serverAddress, route.serverPort};
    if (!inUse.address.isEmpty() && inUse.port != 0 && !QHostAddress(inUse.address).isLoopback()
        && !request.bypass.contains(inUse))
        request.bypass.prepend(inUse);
    if (m_state == State::on)
        setState(State::reapplying);
    bool applied = true;
    {
        const CoreBusy busy(handle);
        try {
            co_await handle->core->reapplySystemTunnel(request);
        } catch (const tunnel::SystemTunnelError &error) {
            applied = false;
            consoleLine(u"Every program's traffic could not be sent through the tunnel again: "_s + error.message());
        }
    }
    if (!self || isSuperseded(attempt))
        co_return;
    if (m_state == State::reapplying)
        setState(State::on);
    if (applied) {
        emit reapplied(attempt);
        co_return;
    }
    consoleLine(u"The tunnel does not serve after a change of network; it is switched off."_s);
    co_await drop(ConnectionLoss::notServingAfterChange);
}

QCoro::Task<> ConnectionController::liftBlock()
{
    QPointer<ConnectionController> self(this);
    if (!m_core)
        co_return;
    std::optional<tunnel::SystemTunnelError> failure;
    {
        const std::shared_ptr<CoreHandle> handle = m_core;
        const CoreBusy busy(handle);
        try {
            co_await handle->core->liftBlock();
        } catch (const tunnel::SystemTunnelError &error) {
            failure = error;
        }
    }
    if (!self)
        co_return;
    if (m_state == State::off || m_state == State::blocked)
        settle();
    if (failure) {
        consoleLine(u"The kill switch's block could not be lifted: "_s + failure->message());
        const ConnectionFailure reason =
            failureOf(*failure, ConnectionFailure::blockNotLiftedUnavailable, ConnectionFailure::blockNotLiftedRefused,
                      ConnectionFailure::blockNotLiftedFailed);
        emit failed(reason, m_attempt);
    }
}

} // namespace korvel
