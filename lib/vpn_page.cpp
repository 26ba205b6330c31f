#include "vpn_page.h"

#include "app_services.h"
#include "help/report_unhandled.h"
#include "help/work_with_info_file.h"
#include "server_latency.h"
#include "services/serverce.h"

#include "korvel/engine/Channels.h"
#include "korvel/engine/Console.h"
#include "korvel/tunnel/convert_mobile_to_desktop.h"
#include "korvel/tunnel/latency_probe.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QGuiApplication>
#include <QUrl>

#include <exception>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

const QString &kNotConnected = status::notConnected;
const QString &kConnecting = status::connecting;
const QString &kConnected = status::connected;
const QString kBackFromAddKey = u"Не подключен"_s;
// Dialog and notification texts: translated where they are shown (MessageDialogs::shownText).
const QString kKeyInactive = QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Ваш ключ не активен"));
const QString kSubscriptionExpired = QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Срок подписки истек"));
const QString kStartFailed =
    QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Не удалось включить VPN. Попробуйте ещё раз."));
const QString kNoServerChosen = QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Сначала выберите сервер."));
const QString kNoServerAnswers = QString::fromUtf8(QT_TRANSLATE_NOOP(
    "korvel::MessageDialogs", "Ни один сервер не ответил. Проверьте подключение к интернету и попробуйте ещё раз."));
const QString kDetached = u"AppLifecycleState.detached"_s;
const QString kCoreEnded =
    QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Соединение прервалось: VPN отключён."));
const QString kServerNotFound = QString::fromUtf8(
    QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Не удалось найти адрес сервера. Проверьте подключение к интернету."));
const QString kWholeSystemUnavailable = QString::fromUtf8(QT_TRANSLATE_NOOP(
    "korvel::MessageDialogs",
    "Для режима «Весь трафик через VPN» нужна программа pkexec (пакет polkit). Установите её или выключите этот режим."));
const QString kWholeSystemRefused = QString::fromUtf8(
    QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Разрешение не получено: весь трафик через VPN не направлен, VPN не включён."));
const QString kWholeSystemFailed = QString::fromUtf8(
    QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Не удалось направить весь трафик через VPN, VPN не включён. Попробуйте ещё раз."));
const QString kWholeSystemEnded = QString::fromUtf8(
    QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Соединение прервалось: весь трафик больше не идёт через VPN, VPN отключён."));

const QString kBlockedNotice = QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Интернет заблокирован: VPN отключился"));
const QString kBlockNotLifted = QString::fromUtf8(QT_TRANSLATE_NOOP(
    "korvel::MessageDialogs", "Не удалось снять блокировку интернета: разрешение не получено. Попробуйте ещё раз."));
const QString kBlockNotLiftedFailed =
    QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Не удалось снять блокировку интернета. Попробуйте ещё раз."));

std::chrono::milliseconds defaultPeriod{60000};
// How long the server may stay out of reach after a wake-up or a network change.
std::chrono::milliseconds reachBound{20000};


// A JSON text value as text; anything else (a number, null, a list) as empty text.
QString textOf(const QVariant &value)
{
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

QString addressOf(const QVariant &record)
{
    return textOf(record.toMap().value(u"url_address"_s));
}

// Names Qt's application states the way lifecycle messages name them.
QString lifecycleName(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return u"AppLifecycleState.resumed"_s;
    case Qt::ApplicationInactive:
        return u"AppLifecycleState.inactive"_s;
    case Qt::ApplicationHidden:
        return u"AppLifecycleState.hidden"_s;
    case Qt::ApplicationSuspended:
        return u"AppLifecycleState.paused"_s;
    }
    return {};
}

QString wholeSystemFailureMessage(const tunnel::SystemTunnelError &error)
{
    switch (error.reason()) {
    case tunnel::SystemTunnelError::Reason::unavailable:
        return kWholeSystemUnavailable;
    case tunnel::SystemTunnelError::Reason::refused:
        return kWholeSystemRefused;
    case tunnel::SystemTunnelError::Reason::failed:
        break;
    }
    return kWholeSystemFailed;
}

QCoro::Task<QString> supportFolderOf(QPointer<AppServices> services)
{
    if (!services)
        co_return QString();
    co_return co_await services->applicationSupportFolder();
}

} // namespace

QString status::shown(const QString &word)
{
    if (word == notConnected)
        return QCoreApplication::translate("korvel::status", "НЕ ПОДКЛЮЧЕНО", "tunnel state");
    if (word == connecting)
        return QCoreApplication::translate("korvel::status", "ПОДКЛЮЧЕНИЕ...", "tunnel state");
    if (word == connected)
        return QCoreApplication::translate("korvel::status", "ПОДКЛЮЧЕНО", "tunnel state");
    if (word == kBackFromAddKey)
        return QCoreApplication::translate("korvel::status", "Не подключен", "tunnel state after the add-key page");
    if (word == wholeSystemMode)
        return QCoreApplication::translate("korvel::status", "Режим: весь трафик", "which mode is on");
    if (word == proxyMode)
        return QCoreApplication::translate("korvel::status", "Режим: только прокси", "which mode is on");
    if (word == internetBlocked)
        return QCoreApplication::translate("korvel::status", "Интернет заблокирован: VPN отключился",
                                           "the kill switch holds outside traffic after the tunnel dropped");
    return word;
}

// The controller outlives the state while one of its operations still runs, so a stop begun by
// dispose() finishes even when the page goes right after.
static int runningOperations = 0;

struct VPNAppState::CoreHandle
{
    // What the controller works with, kept here as long as the controller may still run.
    std::shared_ptr<tunnel::ZeltrunPlatform> platform;
    std::shared_ptr<tunnel::SystemProxy> systemProxy;
    std::shared_ptr<tunnel::SystemTunnel> systemTunnel;
    tunnel::Zeltrun *core = nullptr;
    int busy = 0;
    bool ownerGone = false;

    void acquire()
    {
        ++busy;
        ++runningOperations;
    }
    void release()
    {
        --runningOperations;
        if (--busy == 0 && ownerGone)
            core->deleteLater();
    }
};

int VPNAppState::runningCoreOperations()
{
    return runningOperations;
}

VPNAppState::VPNAppState(QObject *parent)
    : QObject(parent)
    , m_statusText(kNotConnected)
    , m_latency(new ServerLatency(this))
{
    m_keyCheckTimer.setInterval(defaultPeriod);
    connect(&m_keyCheckTimer, &QTimer::timeout, this, [this] {
        // Once the key was rejected no new check starts, also while the tunnel is still being stopped.
        if (!m_keyCheckRejected)
            runDetached(onKeyCheckTick());
    });
}

VPNAppState::~VPNAppState()
{
    if (m_started && !m_disposed && m_services) {
        m_services->messenger()->setMessageHandler(channels::lifecycle, {});
        m_services->messenger()->setMessageHandler(channels::shutdown, {});
    }
    if (m_core) {
        m_core->ownerGone = true;
        m_core->core->disconnect(this);
        if (m_core->busy == 0)
            delete m_core->core;
    }
}

void VPNAppState::setServices(AppServices *services)
{
    if (m_services == services)
        return;
    m_services = services;
    emit servicesChanged();
}

QVariantList VPNAppState::serverEntries() const
{
    QVariantList entries;
    entries.reserve(m_servers.size());
    for (const QVariant &record : m_servers) {
        const QVariantMap map = record.toMap();
        entries.append(QVariantMap{{u"location"_s, textOf(map.value(u"location"_s))},
                                   {u"address"_s, textOf(map.value(u"url_address"_s))}});
    }
    return entries;
}

int VPNAppState::selectedIndex() const
{
    if (!m_hasSelectedServer)
        return -1;
    const QString address = addressOf(m_selectedServer);
    for (qsizetype i = 0; i < m_servers.size(); ++i) {
        if (m_servers.at(i).toMap().value(u"url_address"_s).typeId() == QMetaType::QString
            && addressOf(m_servers.at(i)) == address)
            return int(i);
    }
    return -1;
}

QString VPNAppState::modeText() const
{
    if (!m_activeMode || !m_isConnected || m_statusText != kConnected)
        return {};
    return status::shown(*m_activeMode == tunnel::ConnectionType::wholeSystem ? status::wholeSystemMode : status::proxyMode);
}

bool VPNAppState::wholeSystemSupported() const
{
    return m_services && m_services->systemTunnel() && m_services->systemTunnel()->isSupported();
}

void VPNAppState::setWholeSystem(bool on)
{
    if (on == m_wholeSystem)
        return;
    m_wholeSystem = on;
    rebuild();
    // Without the whole-system mode there is no kill switch: a block it left goes.
    if (!on && internetBlocked() && !m_isConnected) {
        liftBlock();
        return;
    }
    // The mode is part of what is on: a tunnel that is up or coming up switches on again in the new
    // one, as after a server change. A tunnel the page did not start (found at start-up) is left.
    const bool ours = m_activeMode || m_statusText == kConnecting;
    if (m_started && !m_disposed && m_isConnected && ours)
        runDetached(reconnect());
}

void VPNAppState::setKillSwitch(bool on)
{
    if (on == m_killSwitch)
        return;
    m_killSwitch = on;
    rebuild();
    if (!m_started || m_disposed)
        return;
    if (!on && internetBlocked() && !m_isConnected) {
        liftBlock();
        return;
    }
    // A running whole-system tunnel takes the new request without a reconnect.
    if (m_activeMode == tunnel::ConnectionType::wholeSystem && m_core)
        runDetached(reapplyWholeSystem());
}

bool VPNAppState::internetBlocked() const
{
    return m_core && m_core->core->blockHeld() && m_statusText != kConnected;
}

QString VPNAppState::blockedText() const
{
    return internetBlocked() ? status::shown(status::internetBlocked) : QString();
}

QVariantList VPNAppState::pickerEntries() const
{
    QVariantList entries;
    if (m_servers.isEmpty())
        return entries;
    entries.append(QVariantMap{{u"location"_s, tr("Самый быстрый сервер")}, {u"address"_s, QString()}, {u"fastest"_s, true}});
    for (QVariant entry : serverEntries()) {
        QVariantMap map = entry.toMap();
        map.insert(u"fastest"_s, false);
        entries.append(map);
    }
    return entries;
}

int VPNAppState::pickerIndex() const
{
    if (m_fastestChosen)
        return m_servers.isEmpty() ? -1 : 0;
    const int index = selectedIndex();
    return index < 0 ? -1 : index + 1;
}

QVariantMap VPNAppState::serverInUse() const
{
    return m_fastestChosen ? m_fastestInUse : m_selectedServer;
}

QString VPNAppState::serverInUseText() const
{
    if (!m_fastestChosen || m_fastestInUse.isEmpty())
        return {};
    const QString location = textOf(m_fastestInUse.value(u"location"_s));
    const QString address = addressOf(m_fastestInUse);
    const QString figure = m_latency->figureFor(address);
    return tr("Сервер: %1").arg(location.isEmpty() ? address : location)
        + (figure.isEmpty() ? QString() : u", "_s + figure);
}

QStringList VPNAppState::serverAddresses() const
{
    QStringList addresses;
    for (const QVariant &record : m_servers)
        addresses.append(addressOf(record));
    return addresses;
}

QString VPNAppState::endDateText() const
{
    return tr("Окончание подписки:\n%1").arg(m_endDate);
}

tunnel::Zeltrun *VPNAppState::core() const
{
    return m_core ? m_core->core : nullptr;
}

void VPNAppState::setKeyCheckInterval(int milliseconds)
{
    if (milliseconds <= 0 || milliseconds == m_keyCheckTimer.interval())
        return;
    m_keyCheckTimer.setInterval(milliseconds);
    emit keyCheckIntervalChanged();
}

void VPNAppState::setReachBound(std::chrono::milliseconds bound)
{
    reachBound = bound;
}

void VPNAppState::setDefaultKeyCheckPeriod(std::chrono::milliseconds period)
{
    defaultPeriod = period;
}

std::chrono::milliseconds VPNAppState::defaultKeyCheckPeriod()
{
    return defaultPeriod;
}

void VPNAppState::initState()
{
    if (m_started || m_disposed || !m_services)
        return;
    m_started = true;
    m_services->setConnectionPage(this);
    // The observer: Qt's own application states, named as the lifecycle messages name them.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        m_observer = connect(app, &QGuiApplication::applicationStateChanged, this,
                             [this](Qt::ApplicationState state) { didChangeAppLifecycleState(lifecycleName(state)); });
    }
    if (const auto &probe = m_services->latencyProbe(); probe.connect)
        m_latency->setProbe(probe.connect, probe.clock);
    // After a wake-up or a change of network the whole-system mode is applied again.
    if (const std::shared_ptr<tunnel::NetworkEvents> events = m_services->networkEvents()) {
        m_networkEvents = events;
        connect(events.get(), &tunnel::NetworkEvents::changed, this, &VPNAppState::networkChanged);
    }
    listenToLifecycle();
    initV2Ray();
    runDetached(checkVpnActive());
    runDetached(checkAndPromptForData());
    checkKeyEveryMinutes();
}

void VPNAppState::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    disconnect(m_observer);
    if (m_started && m_services) {
        m_services->messenger()->setMessageHandler(channels::lifecycle, {});
        m_services->messenger()->setMessageHandler(channels::shutdown, {});
    }
    m_keyCheckTimer.stop();
    supersedeConnects();
    if (m_started)
        runDetached(disconnectVPN());
    rebuild();
}

void VPNAppState::listenToLifecycle()
{
    QPointer<VPNAppState> self(this);
    engine::BinaryMessenger *messenger = m_services->messenger();
    // The lifecycle channel carries one handler: this one replaces any earlier one. No reply is sent.
    messenger->setMessageHandler(channels::lifecycle, [self](const QByteArray &message, const auto &) {
        if (self && QString::fromUtf8(message) == kDetached)
            self->onDetached();
    });
    // Before the process ends the engine waits (bounded) for this reply: tunnel down, proxy off.
    messenger->setMessageHandler(channels::shutdown, [self](const QByteArray &, const auto &reply) {
        if (!self) {
            reply({});
            return;
        }
        self->answerShutdown(reply);
    });
}

void VPNAppState::initV2Ray()
{
    m_core = std::make_shared<CoreHandle>();
    m_core->platform = m_services->zeltrunPlatform();
    m_core->systemProxy = m_services->systemProxy();
    m_core->systemTunnel = m_services->systemTunnel();
    const QPointer<AppServices> services(m_services);
    // The page keeps no core log and shows no core status.
    m_core->core = new tunnel::Zeltrun([](const QString &) {}, [](const tunnel::V2rayStatus &) {},
                                       *m_core->platform, *m_core->systemProxy,
                                       [services]() { return supportFolderOf(services); });
    m_core->core->setSystemTunnel(m_core->systemTunnel.get());
    connect(m_core->core, &tunnel::Zeltrun::unexpectedExit, this, &VPNAppState::onUnexpectedCoreExit);
    connect(m_core->core, &tunnel::Zeltrun::systemTunnelEnded, this, &VPNAppState::onSystemTunnelEnded);
    // The previous run was killed with the kill switch holding: shown until switched on or off.
    if (m_services->blockLeftAtStart())
        m_core->core->adoptBlock();
    rebuild();
}

void VPNAppState::checkKeyEveryMinutes()
{
    m_keyCheckTimer.start();
    rebuild();
}

void VPNAppState::didChangeAppLifecycleState(const QString &state)
{
    if (state == kDetached && !m_disposed)
        onDetached();
}

void VPNAppState::onDetached()
{
    supersedeConnects();
    runDetached(disconnectVPN());
}

QCoro::Task<> VPNAppState::runDetached(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (const std::exception &error) {
        reportUnhandled(error);
    }
}

QCoro::Task<> VPNAppState::checkVpnActive()
{
    if (!m_services)
        co_return;
    QPointer<VPNAppState> self(this);
    const QPointer<AppServices> services(m_services);
    const bool first = co_await services->isVpnActive();
    consoleLine(u"_checkVpnActive="_s + (first ? u"true"_s : u"false"_s));
    if (!services)
        co_return;
    const bool second = co_await services->isVpnActive();
    if (!self || !second)
        co_return;
    consoleLine(u"object"_s);
    m_statusText = kConnected;
    m_isConnected = true;
    rebuild();
}

QString VPNAppState::extractEmail(const QString &link)
{
    const QStringList pieces = link.split(u'#');
    return pieces.size() < 2 ? QString() : pieces.last();
}

QCoro::Task<> VPNAppState::checkAndPromptForData()
{
    if (!m_services)
        co_return;
    QPointer<VPNAppState> self(this);
    const QPointer<AppServices> services(m_services);
    const KeyFiles keyFiles = services->keyFiles();
    const auto record = co_await keyFiles.checkAndGetInfo();
    if (!self || !services || !record)
        co_return;
    const QString link = record->value(u"vless_link"_s);
    ServiceClient *client = services->serviceClient();
    if (!client)
        co_return;
    const QString email = extractEmail(link);
    const auto reply = co_await client->fetchGetByEmailAndName(email);
    if (!self || !reply)
        co_return;
    if (reply->contains(u"servers"_s)) {
        m_vlessLink = link;
        // A list is taken as it is; null or any other value counts as no list (the picker hides).
        const QVariant servers = reply->value(u"servers"_s);
        m_hasServers = servers.typeId() == QMetaType::QVariantList;
        m_servers = m_hasServers ? servers.toList() : QVariantList();
        m_endDate = textOf(reply->value(u"end_date"_s));
        rebuild();
        m_latency->measure(m_vlessLink, serverAddresses());
        co_return;
    }
    if (reply->contains(u"detail"_s))
        showErrorDialog(kSubscriptionExpired);
}

QCoro::Task<bool> VPNAppState::checkToken()
{
    if (!m_services)
        co_return true;
    const QPointer<AppServices> services(m_services);
    const KeyFiles keyFiles = services->keyFiles();
    const QString tokenFile = QString::fromLatin1(kTokenFile);
    const auto record = co_await keyFiles.checkAndGetInfo(tokenFile);
    // Without a stored key there is nothing to ask: counted as active, like an unreachable service.
    if (!services || !record)
        co_return true;
    const QString key = record->value(u"vless_link"_s);
    ServiceClient *client = services->serviceClient();
    if (key.isEmpty() || !client)
        co_return true;
    const auto reply = co_await client->fetchGetSubscribeById(key);
    const bool rejected = reply && textOf(reply->value(u"detail"_s)) == u"token key not found"_s;
    co_return !rejected;
}

void VPNAppState::toggleVPN()
{
    supersedeConnects();
    m_statusText = kConnecting;
    m_isConnected = !m_isConnected;
    rebuild();
    if (m_isConnected)
        runDetached(connectVPN());
    else
        runDetached(disconnectVPN());
}

QCoro::Task<> VPNAppState::connectVPN()
{
    QPointer<VPNAppState> self(this);
    const quint64 attempt = m_connectAttempt;
    const bool active = co_await checkToken();
    // Switched off, another server chosen or the page gone while the key was checked: start nothing.
    if (!self || m_disposed || attempt != m_connectAttempt)
        co_return;
    if (!active) {
        showErrorDialog(kKeyInactive);
        // A start that cannot go keeps a block a drop left (as every failed start does).
        co_await disconnectVPN(tunnel::Zeltrun::StopKind::unasked);
        co_return;
    }
    if ((!m_hasSelectedServer && !m_fastestChosen) || !m_core) {
        co_await failConnect(kNoServerChosen, attempt);
        co_return;
    }
    QVariantMap chosen = m_selectedServer;
    if (m_fastestChosen) {
        // The figures at the moment of switching on; measured first when none is younger than a minute.
        const QStringList addresses = serverAddresses();
        co_await m_latency->ensureFresh(m_vlessLink, addresses);
        if (!self || m_disposed || attempt != m_connectAttempt)
            co_return;
        const auto fastest = m_latency->fastest(serverAddresses());
        if (!fastest) {
            co_await failConnect(kNoServerAnswers, attempt);
            co_return;
        }
        for (const QVariant &record : std::as_const(m_servers)) {
            if (addressOf(record) == *fastest) {
                chosen = record.toMap();
                break;
            }
        }
        m_fastestInUse = chosen;
        rebuild();
    }
    const bool wholeSystem = m_wholeSystem && wholeSystemSupported();
    const auto type = wholeSystem ? tunnel::ConnectionType::wholeSystem : tunnel::ConnectionType::systemProxy;
    const QString server = addressOf(chosen);
    const QString link = m_vlessLink;
    WholeSystemPlan plan;
    if (wholeSystem) {
        // The core connects to the server's address, never asking a resolver through its own tunnel;
        // the servers and the service go directly.
        plan = co_await planWholeSystem(server);
        if (!self || m_disposed || attempt != m_connectAttempt)
            co_return;
        if (plan.serverAddress.isEmpty()) {
            co_await failConnect(kServerNotFound, attempt);
            co_return;
        }
        plan.request.killSwitch = m_killSwitch;
    }
    // Where the interception sends every program's connections and look-ups: the core's own ports.
    std::optional<tunnel::InterceptionInbounds> interception;
    if (wholeSystem) {
        const QList<quint16> ports = tunnel::freeLoopbackPorts(2);
        if (ports.size() == 2) {
            plan.request.redirectPort = ports[0];
            plan.request.lookupPort = ports[1];
            interception = tunnel::InterceptionInbounds{ports[0], ports[1], plan.request.dns};
        }
    }
    QString config;
    try {
        if (!wholeSystem || interception)
            config = tunnel::buildCoreConfiguration(link, server, plan.serverAddress, interception);
    } catch (const std::exception &error) {
        consoleLine(u"The core configuration could not be built: "_s + QString::fromUtf8(error.what()));
    }
    if (config.isEmpty()) {
        co_await failConnect(kStartFailed, attempt);
        co_return;
    }
    // "ПОДКЛЮЧЕНО" is shown only once the core serves: a start that fails never claims it.
    bool started = true;
    QString failure = kStartFailed;
    try {
        co_await startOnCore(m_core, std::move(config), type, std::move(plan.request));
    } catch (const tunnel::SystemTunnelError &error) {
        started = false;
        failure = wholeSystemFailureMessage(error);
        consoleLine(u"Every program's traffic could not be sent through the tunnel: "_s + error.message());
    } catch (const std::exception &error) {
        started = false;
        consoleLine(u"The tunnel could not be started: "_s + QString::fromUtf8(error.what()));
    }
    // A user who has switched off or moved on in the meantime has stopped this attempt already.
    if (!self || m_disposed || attempt != m_connectAttempt)
        co_return;
    if (!started) {
        co_await failConnect(failure, attempt);
        co_return;
    }
    m_activeMode = type;
    m_serverAddressInUse = plan.serverAddress;
    m_statusText = kConnected;
    rebuild();
    // The kill switch changed while the tunnel was coming up: the running mode takes it now.
    if (wholeSystem && m_core->core->systemTunnelRequest().killSwitch != m_killSwitch)
        runDetached(reapplyWholeSystem());
}

QCoro::Task<VPNAppState::WholeSystemPlan> VPNAppState::planWholeSystem(QString chosenServer)
{
    WholeSystemPlan plan;
    const QPointer<AppServices> services(m_services);
    if (!services)
        co_return plan;
    plan.request.dns = services->systemTunnelDns();
    // The core reaches every server on the link's port; the client reaches the service over HTTPS.
    const std::optional<tunnel::ProbeEndpoint> core = tunnel::coreEndpoint(m_vlessLink, chosenServer);
    plan.serverPort = core ? core->port : 0;
    QList<std::pair<QString, quint16>> hosts;
    const auto add = [&hosts](const QString &host, quint16 port) {
        if (!host.isEmpty() && port != 0 && !hosts.contains(std::pair(host, port)))
            hosts.append({host, port});
    };
    add(chosenServer, plan.serverPort);
    for (const QVariant &record : std::as_const(m_servers))
        add(addressOf(record), plan.serverPort);
    if (const ServiceClient *client = services->serviceClient())
        add(QUrl(client->apiOrigin()).host(), 443);

    // All at once (tasks run until their first wait), then collected in order.
    std::vector<QCoro::Task<QList<QHostAddress>>> lookups;
    lookups.reserve(hosts.size());
    for (const auto &[host, port] : std::as_const(hosts))
        lookups.push_back(services->lookUpHost(host));
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        const QList<QHostAddress> addresses = co_await lookups[i];
        if (i == 0 && hosts.at(0).first == chosenServer)
            plan.serverAddress = tunnel::preferredAddress(addresses).toString();
        for (const QHostAddress &address : addresses) {
            const tunnel::DirectEndpoint endpoint{address.toString(), hosts.at(qsizetype(i)).second};
            // Loopback is never intercepted.
            if (!address.isLoopback() && !plan.request.bypass.contains(endpoint))
                plan.request.bypass << endpoint;
        }
    }
    co_return plan;
}

QCoro::Task<> VPNAppState::failConnect(QString message, quint64 attempt)
{
    QPointer<VPNAppState> self(this);
    if (attempt == m_connectAttempt)
        attempt = supersedeConnects();
    // Not the user's switch-off: a block a drop left stays, so trying again opens no direct path.
    co_await disconnectVPN(tunnel::Zeltrun::StopKind::unasked);
    if (!self)
        co_return;
    if (attempt == m_connectAttempt && m_isConnected) {
        m_isConnected = false;
        rebuild();
    }
    showErrorDialog(message);
}

QCoro::Task<> VPNAppState::disconnectVPN(tunnel::Zeltrun::StopKind kind)
{
    QPointer<VPNAppState> self(this);
    if (m_core)
        co_await stopOnCore(m_core, kind);
    if (!self)
        co_return;
    m_activeMode.reset();
    m_statusText = kNotConnected;
    m_fastestInUse.clear();
    rebuild();
}

QCoro::Task<> VPNAppState::startOnCore(std::shared_ptr<CoreHandle> handle, QString config, tunnel::ConnectionType type,
                                       tunnel::SystemTunnelRequest wholeSystem)
{
    handle->acquire();
    std::exception_ptr failure;
    try {
        co_await handle->core->startV2Ray(std::move(config), type, std::move(wholeSystem));
    } catch (...) {
        failure = std::current_exception();
    }
    handle->release();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> VPNAppState::stopOnCore(std::shared_ptr<CoreHandle> handle, tunnel::Zeltrun::StopKind kind)
{
    handle->acquire();
    try {
        co_await handle->core->stopV2Ray(kind);
    } catch (const std::exception &error) {
        consoleLine(u"The tunnel could not be stopped cleanly: "_s + QString::fromUtf8(error.what()));
    }
    handle->release();
}

void VPNAppState::changeServer(const QString &urlAddress)
{
    runDetached(serverChange(urlAddress, false));
}

void VPNAppState::chooseFastest()
{
    runDetached(serverChange(QString(), true));
}

void VPNAppState::choosePickerEntry(int index)
{
    if (index == 0 && !m_servers.isEmpty())
        chooseFastest();
    else
        chooseServerAt(index - 1);
}

void VPNAppState::pickerOpened()
{
    m_latency->measureIfStale(m_vlessLink, serverAddresses());
}

void VPNAppState::chooseServerAt(int index)
{
    if (index < 0 || index >= m_servers.size())
        return;
    changeServer(addressOf(m_servers.at(index)));
}

void VPNAppState::selectServer(const QString &urlAddress, bool fastest)
{
    m_hasSelectedServer = false;
    m_selectedServer.clear();
    m_fastestChosen = fastest && !m_servers.isEmpty();
    for (const QVariant &record : std::as_const(m_servers)) {
        if (fastest)
            break;
        if (record.toMap().value(u"url_address"_s).typeId() == QMetaType::QString && addressOf(record) == urlAddress) {
            m_hasSelectedServer = true;
            m_selectedServer = record.toMap();
            break;
        }
    }
    rebuild();
}

QCoro::Task<> VPNAppState::serverChange(QString urlAddress, bool fastest)
{
    QPointer<VPNAppState> self(this);
    selectServer(urlAddress, fastest);
    if (!self || !m_isConnected)
        co_return;
    co_await reconnect();
}

QCoro::Task<> VPNAppState::reconnect()
{
    QPointer<VPNAppState> self(this);
    const quint64 attempt = supersedeConnects();
    co_await disconnectVPN();
    if (!self || m_disposed || attempt != m_connectAttempt)
        co_return;
    co_await connectVPN();
}

void VPNAppState::addKeyPageClosed()
{
    runDetached(refreshAfterAddKey());
}

QCoro::Task<> VPNAppState::refreshAfterAddKey()
{
    QPointer<VPNAppState> self(this);
    co_await checkAndPromptForData();
    if (!self || m_disposed)
        co_return;
    m_statusText = kBackFromAddKey;
    rebuild();
}

QCoro::Task<> VPNAppState::onKeyCheckTick()
{
    QPointer<VPNAppState> self(this);
    const bool active = co_await checkToken();
    // After a rejection (or disposal) the periodic check has ended; late answers change nothing.
    if (!self || active || m_disposed || m_keyCheckRejected)
        co_return;
    m_keyCheckRejected = true;
    const bool wasServing = m_statusText == kConnected && m_isConnected;
    supersedeConnects();
    showErrorDialog(kKeyInactive);
    // Not the user's own switch-off: a kill switch keeps its block.
    co_await disconnectVPN(tunnel::Zeltrun::StopKind::unasked);
    if (!self)
        co_return;
    m_keyCheckTimer.stop();
    rebuild();
    if (wasServing)
        emit tunnelLost(internetBlocked() ? kBlockedNotice : kKeyInactive);
}

void VPNAppState::onUnexpectedCoreExit()
{
    showTunnelDown(kCoreEnded);
}

void VPNAppState::onSystemTunnelEnded()
{
    showTunnelDown(kWholeSystemEnded);
}

void VPNAppState::showTunnelDown(const QString &message)
{
    // The controller has already stopped what was left and switched the proxy off; the page shows
    // the tunnel as down.
    const bool wasServing = m_statusText == kConnected && m_isConnected && !m_disposed;
    m_isConnected = false;
    m_activeMode.reset();
    m_statusText = kNotConnected;
    rebuild();
    if (wasServing)
        emit tunnelLost(internetBlocked() ? kBlockedNotice : message);
}

void VPNAppState::liftBlock()
{
    // A tunnel on or coming up is switched off as by the round button: that lifts the block too.
    if (m_isConnected) {
        toggleVPN();
        return;
    }
    supersedeConnects();
    runDetached(liftBlockNow());
}

QCoro::Task<> VPNAppState::liftBlockNow()
{
    QPointer<VPNAppState> self(this);
    if (!m_core)
        co_return;
    const std::shared_ptr<CoreHandle> handle = m_core;
    handle->acquire();
    std::optional<tunnel::SystemTunnelError> failure;
    try {
        co_await handle->core->liftBlock();
    } catch (const tunnel::SystemTunnelError &error) {
        failure = error;
    }
    handle->release();
    if (!self)
        co_return;
    rebuild();
    if (failure) {
        consoleLine(u"The kill switch's block could not be lifted: "_s + failure->message());
        using Reason = tunnel::SystemTunnelError::Reason;
        showErrorDialog(failure->reason() == Reason::refused       ? kBlockNotLifted
                        : failure->reason() == Reason::unavailable ? kWholeSystemUnavailable
                                                                   : kBlockNotLiftedFailed);
    }
}

void VPNAppState::networkChanged()
{
    if (m_started && !m_disposed && m_activeMode == tunnel::ConnectionType::wholeSystem && m_statusText == kConnected)
        runDetached(reapplyWholeSystem());
}

QCoro::Task<> VPNAppState::reapplyWholeSystem()
{
    QPointer<VPNAppState> self(this);
    if (!m_core || m_activeMode != tunnel::ConnectionType::wholeSystem)
        co_return;
    const quint64 attempt = m_connectAttempt;
    const auto stale = [&] { return !self || m_disposed || attempt != m_connectAttempt; };
    tunnel::SystemTunnelRequest request = m_core->core->systemTunnelRequest();
    request.killSwitch = m_killSwitch;
    // Built anew from what the names give now, so it never grows; the running core keeps the
    // address it started with, which stays too.
    const QString serverAddress = addressOf(serverInUse());
    const WholeSystemPlan plan = co_await planWholeSystem(serverAddress);
    if (stale())
        co_return;
    request.bypass = plan.request.bypass;
    const tunnel::DirectEndpoint inUse{m_serverAddressInUse, plan.serverPort};
    if (!inUse.address.isEmpty() && inUse.port != 0 && !QHostAddress(inUse.address).isLoopback()
        && !request.bypass.contains(inUse))
        request.bypass.prepend(inUse);
    bool serving = true;
    try {
        co_await m_core->core->reapplySystemTunnel(request);
    } catch (const tunnel::SystemTunnelError &error) {
        serving = false;
        consoleLine(u"Every program's traffic could not be sent through the tunnel again: "_s + error.message());
    }
    if (stale())
        co_return;
    if (serving) {
        serving = co_await serverAnswers();
        if (stale())
            co_return;
    }
    if (serving)
        co_return;
    // As a start that failed: the page says so, and a kill switch keeps its block.
    consoleLine(u"The tunnel does not serve after a change of network; it is switched off."_s);
    supersedeConnects();
    const bool wasServing = m_statusText == kConnected && m_isConnected;
    co_await disconnectVPN(tunnel::Zeltrun::StopKind::unasked);
    if (!self)
        co_return;
    m_isConnected = false;
    rebuild();
    showErrorDialog(kStartFailed);
    if (wasServing)
        emit tunnelLost(internetBlocked() ? kBlockedNotice : kCoreEnded);
}

QCoro::Task<bool> VPNAppState::serverAnswers()
{
    QPointer<VPNAppState> self(this);
    std::optional<tunnel::ProbeEndpoint> endpoint = tunnel::coreEndpoint(m_vlessLink, addressOf(serverInUse()));
    if (!endpoint || !m_services || !m_services->latencyProbe().connect)
        co_return true; // nothing to check against: the re-applied rules stand
    if (!m_serverAddressInUse.isEmpty())
        endpoint->host = m_serverAddressInUse;
    const AppServices::LatencyProbeParts parts = m_services->latencyProbe();
    const auto deadline = std::chrono::steady_clock::now() + reachBound;
    while (true) {
        tunnel::LatencyProbe probe(parts.connect, parts.clock);
        probe.measure({*endpoint});
        // Each attempt is bounded by the probe itself.
        if (probe.isRunning())
            co_await qCoro(&probe, &tunnel::LatencyProbe::finished);
        if (!self)
            co_return false;
        if (probe.results().value(0))
            co_return true;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        co_await QCoro::sleepFor(std::chrono::seconds(1));
        if (!self)
            co_return false;
    }
}

QCoro::Task<> VPNAppState::answerShutdown(std::function<void(const QByteArray &)> reply)
{
    m_keyCheckTimer.stop();
    supersedeConnects();
    co_await disconnectVPN();
    reply({});
}

void VPNAppState::showErrorDialog(const QString &message)
{
    if (m_services && m_services->dialogs())
        m_services->dialogs()->showConnectionPageDialog(message);
}

} // namespace korvel
