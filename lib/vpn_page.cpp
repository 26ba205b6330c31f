/*
 * Holds what the VPN page shows and what the user wants (switch, server, mode, routing), and turns
 * both into orders for the ConnectionController. Switching on, changing the server and most
 * changes of mode lead to connectVPN, which gathers the page's fields into one ConnectionPlan; the
 * controller reports back through stateChanged, failed and lost, which update the page and raise
 * dialogs. setServices must come before initState, and dispose ends the page's work for good. Slow
 * work runs in detached coroutines, so those that touch the page after a wait first check a
 * QPointer to it, and attempt numbers tell a switch-on whether it has been overtaken.
 */
#include "vpn_page.h"

#include "app_services.h"
#include "connection/connection_health.h"
#include "help/run_detached.h"
#include "help/work_with_info_file.h"
#include "platform/memory_release.h"
#include "server_latency.h"
#include "services/serverce.h"

#include "korvel/engine/Channels.h"
#include "korvel/engine/Console.h"

#include <QGuiApplication>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

const QString &kNotConnected = status::notConnected;
const QString &kConnecting = status::connecting;
const QString &kConnected = status::connected;
// Kept apart from kNotConnected so that status::shown can word it differently; statusText returns
// it while m_backFromAddKey is set.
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

// A JSON text value as text; anything else (a number, null, a list) as empty text.
QString textOf(const QVariant &value)
{
    // QVariant::toString alone would turn the number 5 into "5"; the type test makes it empty text
    // instead.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

QString addressOf(const QVariant &record)
{
    // Empty for a record that is no map or has no text address. selectedIndex and selectServer
    // therefore also test the field's type, or an empty address would match a record that has
    // none.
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

using State = ConnectionController::State;

// The status line's word for each state of the connection: the one place the page's words come from.
const QString &statusWordOf(State state)
{
    // There is no default case, so a compiler that warns about unhandled enum values points here
    // when a state is added.
    switch (state) {
    case State::connecting:
    // Switching off shows the same word as switching on, so code that compares with kConnecting
    // must look at m_switchOn to tell them apart.
    case State::disconnecting:
        return kConnecting;
    case State::on:
    case State::reapplying:
        return kConnected;
    // A blocked connection reads as not connected here; the block itself is told by blockedText.
    case State::off:
    case State::reconnecting:
    case State::blocked:
        break;
    }
    return kNotConnected;
}

// The dialog's message for each failure: the one place they are worded.
const QString &messageOf(ConnectionFailure reason)
{
    switch (reason) {
    case ConnectionFailure::keyInactive:
        return kKeyInactive;
    case ConnectionFailure::noServerChosen:
        return kNoServerChosen;
    case ConnectionFailure::noServerAnswers:
        return kNoServerAnswers;
    case ConnectionFailure::serverNotFound:
        return kServerNotFound;
    case ConnectionFailure::wholeSystemUnavailable:
    // Both failures name the same missing program, so they share one text.
    case ConnectionFailure::blockNotLiftedUnavailable:
        return kWholeSystemUnavailable;
    case ConnectionFailure::wholeSystemRefused:
        return kWholeSystemRefused;
    case ConnectionFailure::wholeSystemFailed:
        return kWholeSystemFailed;
    case ConnectionFailure::blockNotLiftedRefused:
        return kBlockNotLifted;
    case ConnectionFailure::blockNotLiftedFailed:
        return kBlockNotLiftedFailed;
    case ConnectionFailure::startFailed:
        break;
    }
    return kStartFailed;
}

// What a loss means on the page: the dialog it shows (if any), the notification's words, and
// whether the round button goes off with it.
struct LossShown
{
    std::optional<ConnectionFailure> dialog;
    // A reference, so it must be bound to one of the file's constant texts and not to a temporary,
    // which would be gone when onLost reads it.
    const QString &notice;
    bool switchOff;
};

LossShown shownFor(ConnectionLoss reason)
{
    switch (reason) {
    case ConnectionLoss::wholeSystemEnded:
        return {std::nullopt, kWholeSystemEnded, true};
    case ConnectionLoss::keyRejected:
        // The periodic check ends, the switch stays where the user put it.
        return {ConnectionFailure::keyInactive, kKeyInactive, false};
    case ConnectionLoss::notServingAfterChange:
        // The two texts differ on purpose of use: the dialog speaks of a failed start, while the
        // notification, sent only if the tunnel was serving, says that the connection ended.
        return {ConnectionFailure::startFailed, kCoreEnded, true};
    case ConnectionLoss::coreEnded:
        break;
    }
    return {std::nullopt, kCoreEnded, true};
}

} // namespace

// Translates at each call, so a new language takes effect when the text is next read. The literals
// stand inside the translate calls because lupdate collects them from there. An unknown word comes
// back unchanged.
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
    if (word == consentReason)
        return QCoreApplication::translate(
            "korvel::status",
            "Система спросит пароль администратора: он нужен, чтобы направить через VPN трафик всех программ.",
            "before the system's consent dialog of the whole-system mode");
    return word;
}

VPNAppState::VPNAppState(QObject *parent)
    : QObject(parent)
    , m_controller(new ConnectionController(this))
    , m_latency(new ServerLatency(this))
{
    // Holds until setServices brings the services' own period or setKeyCheckInterval sets another.
    m_keyCheckTimer.setInterval(std::chrono::milliseconds(60000));
    connect(m_controller, &ConnectionController::stateChanged, this, &VPNAppState::onStateChanged);
    connect(m_controller, &ConnectionController::failed, this, &VPNAppState::onFailed);
    connect(m_controller, &ConnectionController::lost, this, &VPNAppState::onLost);
    connect(&m_keyCheckTimer, &QTimer::timeout, this, [this] {
        // Once the key was rejected no new check starts, also while the tunnel is still being stopped.
        if (!m_keyCheckRejected)
            runDetached(onKeyCheckTick());
    });
}

VPNAppState::~VPNAppState()
{
    // After dispose the handlers are already removed, and the channels, which carry one handler
    // each, may belong to another page by now; clearing them again would cut that page off.
    if (m_started && !m_disposed && m_services) {
        m_services->messenger()->setMessageHandler(channels::lifecycle, {});
        m_services->messenger()->setMessageHandler(channels::shutdown, {});
    }
    // No word of the controller's last moments reaches a page that is going.
    QObject::disconnect(m_controller, nullptr, this, nullptr);
}

void VPNAppState::setServices(AppServices *services)
{
    if (m_services == services)
        return;
    m_services = services;
    // An interval set through setKeyCheckInterval wins over the services' period, whichever of the
    // two calls comes first.
    if (m_services && !m_keyCheckIntervalSet)
        m_keyCheckTimer.setInterval(m_services->keyCheckPeriod());
    emit servicesChanged();
}

// Gives one entry per record, also for a record without usable texts, so that a position here is
// the same position in m_servers, as selectedIndex and chooseServerAt count it.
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

// Looks the chosen address up in the present list instead of storing a position, so the answer
// stays right after the list is reloaded: -1 once the server is no longer listed. Of equal
// addresses the first counts: for A, B, B with B chosen the result is 1.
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

QString VPNAppState::statusText() const
{
    // The add-key word hides the controller's state until the next stateChanged, where
    // onStateChanged clears the flag; modeText stays empty for as long.
    return m_backFromAddKey ? kBackFromAddKey : statusWordOf(m_controller->state());
}

QString VPNAppState::modeText() const
{
    const std::optional<tunnel::ConnectionType> mode = m_controller->mode();
    if (!mode || !m_switchOn || !m_controller->serving() || m_backFromAddKey)
        return {};
    return status::shown(*mode == tunnel::ConnectionType::wholeSystem ? status::wholeSystemMode : status::proxyMode);
}

QString VPNAppState::routingText() const
{
    return modeText().isEmpty() || m_routing.isEmpty() ? QString() : m_routingSummary;
}

void VPNAppState::setRouting(const tunnel::SplitRouting &routing, const QString &summary)
{
    if (routing == m_routing && summary == m_routingSummary)
        return;
    // Must be worked out before m_routing is overwritten. A change of the summary alone refreshes
    // the page and leaves the tunnel as it is.
    const bool rulesChanged = !(routing == m_routing);
    m_routing = routing;
    m_routingSummary = summary;
    rebuild();
    // With the switch off the rules are just kept; connectVPN puts them into the next plan.
    if (!rulesChanged || !m_started || m_disposed || !m_switchOn || !m_controller->runsOwnTunnel())
        return;
    // The whole-system mode's helper takes the new lists while on: no new consent, and the
    // connections through the tunnel go on. The proxy mode's core takes them at a new start.
    const auto state = m_controller->state();
    // A whole-system tunnel that is still coming up fails the state test and is restarted below,
    // so that its new plan carries the new rules.
    if (m_controller->mode() == tunnel::ConnectionType::wholeSystem
        && (state == ConnectionController::State::on || state == ConnectionController::State::reapplying))
        m_controller->applyRouting(routing);
    else
        runDetached(reconnect());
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
    if (!on && internetBlocked() && !m_switchOn) {
        // Reached only with the switch off, so liftBlock takes its direct path and does not toggle
        // the switch.
        liftBlock();
        return;
    }
    // The mode is part of what is on: a tunnel that is up or coming up switches on again in the new
    // one, as after a server change. A tunnel the page did not start (found at start-up) is left.
    if (m_started && !m_disposed && m_switchOn && m_controller->runsOwnTunnel())
        runDetached(reconnect());
}

void VPNAppState::setKillSwitch(bool on)
{
    if (on == m_killSwitch)
        return;
    m_killSwitch = on;
    rebuild();
    // A value set before initState is not lost by this return: connectVPN copies m_killSwitch into
    // each plan.
    if (!m_started || m_disposed)
        return;
    // With the switch off there is no tunnel of the user's to adjust, only the block left behind,
    // so it is lifted instead of passing the new setting on.
    if (!on && internetBlocked() && !m_switchOn) {
        liftBlock();
        return;
    }
    m_controller->applyKillSwitch(on);
}

bool VPNAppState::internetBlocked() const
{
    return m_controller->internetBlocked();
}

QString VPNAppState::blockedText() const
{
    return internetBlocked() ? status::shown(status::internetBlocked) : QString();
}

QString VPNAppState::consentText() const
{
    const std::shared_ptr<tunnel::SystemTunnel> systemTunnel = m_services ? m_services->systemTunnel() : nullptr;
    // statusText gives kConnecting while disconnecting too; m_switchOn is what keeps the text away
    // when the user switches off.
    const bool asking = m_switchOn && m_wholeSystem && statusText() == kConnecting && systemTunnel
        && systemTunnel->isSupported() && systemTunnel->needsConsent();
    return asking ? status::shown(status::consentReason) : QString();
}

// Row 0 is the fastest-server entry and row n is m_servers[n - 1], so three servers make four
// rows. An empty list gives no rows at all, not a lone fastest entry.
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
    // The second server has selectedIndex 1 and stands in picker row 2, below the fastest-server
    // row.
    return index < 0 ? -1 : index + 1;
}

// With the fastest server chosen this is empty until connectVPN has picked one, and empty again
// after a failure, a loss, a reconnect's stop or a finished switch-off.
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
    // Records without an address stay in as empty texts, so the positions match m_servers.
    for (const QVariant &record : m_servers)
        addresses.append(addressOf(record));
    return addresses;
}

QString VPNAppState::endDateText() const
{
    return tr("Окончание подписки:\n%1").arg(m_endDate);
}

void VPNAppState::setKeyCheckInterval(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    // Set even when the value equals the present interval, because the choice must still hold
    // against a later setServices.
    m_keyCheckIntervalSet = true;
    if (milliseconds == m_keyCheckTimer.interval())
        return;
    m_keyCheckTimer.setInterval(milliseconds);
    emit keyCheckIntervalChanged();
}

void VPNAppState::initState()
{
    // A call before setServices does nothing and can be repeated later; after the first successful
    // start, or after dispose, further calls are ignored.
    if (m_started || m_disposed || !m_services)
        return;
    m_started = true;
    m_services->setConnectionPage(this);
    // The observer: Qt's own application states, named as the lifecycle messages name them.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        m_observer = connect(app, &QGuiApplication::applicationStateChanged, this,
                             [this](Qt::ApplicationState state) { didChangeAppLifecycleState(lifecycleName(state)); });
    }
    // The probe must be in place before checkAndPromptForData below, which starts a measurement as
    // soon as it has a server list.
    if (const auto &probe = m_services->latencyProbe(); probe.connect)
        m_latency->setProbe(probe.connect, probe.clock);
    listenToLifecycle();
    // Comes before the two checks because they report to the controller, and because connectVPN
    // refuses to start without a core.
    initV2Ray();
    // Neither check waits for the other, so the found tunnel and the server list may arrive in
    // either order.
    runDetached(checkVpnActive());
    runDetached(checkAndPromptForData());
    checkKeyEveryMinutes();
}

void VPNAppState::dispose()
{
    if (m_disposed)
        return;
    // Set first, so that reconnect, refreshAfterAddKey and onKeyCheckTick stop at their next check
    // when they resume. It is also what keeps initState from starting the page again.
    m_disposed = true;
    disconnect(m_observer);
    if (m_started && m_services) {
        m_services->messenger()->setMessageHandler(channels::lifecycle, {});
        m_services->messenger()->setMessageHandler(channels::shutdown, {});
    }
    m_keyCheckTimer.stop();
    m_controller->retire();
    // A page that never started has no tunnel to stop. disconnectVPN is not awaited here, so
    // dispose returns before the tunnel is down.
    if (m_started)
        runDetached(disconnectVPN());
    rebuild();
}

void VPNAppState::listenToLifecycle()
{
    // The handlers capture this QPointer instead of a bare pointer, so a message that comes after
    // the page is gone finds null.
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
            // The engine is waiting for an answer: with the page gone an empty reply lets it go on
            // at once instead of waiting out its limit.
            reply({});
            return;
        }
        self->answerShutdown(reply);
    });
}

void VPNAppState::initV2Ray()
{
    // Without a core connectVPN ends with the noServerChosen failure, so this has to happen before
    // a switch-on can succeed.
    m_controller->createCore(m_services);
    // After a wake-up or a change of network the whole-system mode is applied again.
    m_health = new ConnectionHealth(m_controller, m_services, this);
    rebuild();
}

void VPNAppState::checkKeyEveryMinutes()
{
    // The first check comes one full interval after the start; until then the key is checked only
    // by connectVPN.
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
    // Comes before the stop: a switch-on that is still waiting then finds its attempt superseded
    // and ends, instead of bringing the tunnel up again afterwards.
    m_controller->supersede();
    runDetached(disconnectVPN());
}

QCoro::Task<> VPNAppState::checkVpnActive()
{
    if (!m_services)
        co_return;
    QPointer<VPNAppState> self(this);
    const QPointer<AppServices> services(m_services);
    // The first answer is only written to the console; the second one, asked after it, decides.
    const bool first = co_await services->isVpnActive();
    consoleLine(u"_checkVpnActive="_s + (first ? u"true"_s : u"false"_s));
    if (!services)
        co_return;
    const bool second = co_await services->isVpnActive();
    if (!self || !second)
        co_return;
    consoleLine(u"object"_s);
    // Set before the controller is told, so that a signal it sends during the call already finds
    // the switch on.
    m_switchOn = true;
    m_controller->adoptFoundTunnel();
    rebuild();
}

QString VPNAppState::extractEmail(const QString &link)
{
    // "link#name" gives "name" and "link#a#b" gives "b"; a link without # gives empty text.
    const QStringList pieces = link.split(u'#');
    return pieces.size() < 2 ? QString() : pieces.last();
}

QCoro::Task<> VPNAppState::checkAndPromptForData()
{
    if (!m_services)
        co_return;
    QPointer<VPNAppState> self(this);
    const QPointer<AppServices> services(m_services);
    // A copy in the coroutine's own frame, so it is still there after the wait even if the
    // services are gone.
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
    // No reply leaves the link, the list and the end date from an earlier load as they were.
    if (!self || !reply)
        co_return;
    if (reply->contains(u"servers"_s)) {
        // The link is kept only together with a reply that has a server list field, so connectVPN
        // does not use one the service has not answered for.
        m_vlessLink = link;
        // A list is taken as it is; null or any other value counts as no list (the picker hides).
        const QVariant servers = reply->value(u"servers"_s);
        m_hasServers = servers.typeId() == QMetaType::QVariantList;
        m_servers = m_hasServers ? servers.toList() : QVariantList();
        m_endDate = textOf(reply->value(u"end_date"_s));
        m_controller->setListedServers(serverAddresses());
        rebuild();
        m_latency->measure(m_vlessLink, serverAddresses());
        co_return;
    }
    // A failed call comes as a map with only "error" in it. It matches neither branch, so the page
    // stays as it was and no dialog appears.
    if (reply->contains(u"detail"_s))
        showErrorDialog(kSubscriptionExpired);
}

// Answers false only when the service itself says that it does not know the key. Each other
// outcome, from missing services to an empty key, counts as active, so both callers, connectVPN
// and onKeyCheckTick, act on a plain rejection alone.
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
    // Only this exact text rejects the key. A timeout or a non-200 status gives no reply, and
    // another detail does not match, so an outage does not take a working tunnel down.
    const bool rejected = reply && textOf(reply->value(u"detail"_s)) == u"token key not found"_s;
    co_return !rejected;
}

void VPNAppState::toggleVPN()
{
    m_switchOn = !m_switchOn;
    if (m_switchOn) {
        // Must come before connectVPN, which reads the controller's current attempt in its first
        // lines and is measured by it from then on.
        m_controller->beginConnect();
        rebuild();
        runDetached(connectVPN());
    } else {
        m_controller->beginDisconnect();
        rebuild();
        runDetached(disconnectVPN());
    }
}

QCoro::Task<> VPNAppState::connectVPN()
{
    QPointer<VPNAppState> self(this);
    // Taken before the first wait. If the user presses the switch during a wait, this number is
    // out of date and isSuperseded ends the older run.
    const ConnectionController::Attempt attempt = m_controller->attempt();
    // The key is checked while the server is chosen and the core starts; the controller uses the
    // tunnel only once the key is found active, and a key found inactive fails the switch-on.
    QCoro::Task<bool> keyCheck = checkToken();
    // Handed over before the test below, so the controller holds the check also when the switch-on
    // fails at once for want of a server.
    m_controller->checkKeyAlongside(std::move(keyCheck));
    if ((!m_hasSelectedServer && !m_fastestChosen) || !m_controller->core()) {
        co_await m_controller->fail(ConnectionFailure::noServerChosen, attempt);
        co_return;
    }
    QVariantMap chosen = m_selectedServer;
    if (m_fastestChosen) {
        // The figures at the moment of switching on; measured first when none is younger than a minute.
        const QString link = m_vlessLink;
        // Local copies stay valid during the measurement, even if a reload replaces m_vlessLink
        // and m_servers meanwhile.
        const QStringList addresses = serverAddresses();
        co_await m_latency->ensureFresh(link, addresses);
        if (!self || m_controller->isSuperseded(attempt))
            co_return;
        // Asks with the list as it is now, not with the copy measured above, so a server dropped
        // by a reload during the wait is not picked.
        const auto fastest = m_latency->fastest(serverAddresses());
        if (!fastest) {
            co_await m_controller->fail(ConnectionFailure::noServerAnswers, attempt);
            co_return;
        }
        for (const QVariant &record : std::as_const(m_servers)) {
            if (addressOf(record) == *fastest) {
                chosen = record.toMap();
                break;
            }
        }
        // Kept apart from m_selectedServer: the user's choice remains "fastest", and the next
        // switch-on picks anew.
        m_fastestInUse = chosen;
        rebuild();
    }
    // The plan is a snapshot: a field changed later does not reach it. That is why setWholeSystem
    // and serverChange reconnect, and why setKillSwitch tells the controller directly.
    ConnectionPlan plan;
    plan.accessLink = m_vlessLink;
    plan.server = addressOf(chosen);
    // Where the whole-system mode is chosen but not supported, the plan falls back to the proxy
    // mode instead of failing.
    plan.mode = m_wholeSystem && wholeSystemSupported() ? tunnel::ConnectionType::wholeSystem
                                                        : tunnel::ConnectionType::systemProxy;
    plan.killSwitch = m_killSwitch;
    plan.listedServers = serverAddresses();
    plan.routing = m_routing;
    co_await m_controller->connect(std::move(plan), attempt);
}

QCoro::Task<> VPNAppState::disconnectVPN(tunnel::Zeltrun::StopKind kind)
{
    QPointer<VPNAppState> self(this);
    co_await m_controller->disconnect(kind);
    if (!self)
        co_return;
    // Cleared only after the stop has finished, so the page can go on naming the server while the
    // tunnel is being taken down.
    m_fastestInUse.clear();
    rebuild();
}

void VPNAppState::onStateChanged()
{
    // The add-key word holds only until the connection next changes; from here on statusText tells
    // the controller's state again.
    m_backFromAddKey = false;
    rebuild();
    // A switch-on or off has settled: what it used and freed (replies, configurations) goes back.
    using State = ConnectionController::State;
    const State state = m_controller->state();
    if (m_services && (state == State::on || state == State::off || state == State::blocked))
        m_services->memoryRelease()->releaseSoon();
}

void VPNAppState::onFailed(ConnectionFailure reason, ConnectionController::Attempt attempt)
{
    // The switch goes back off unless the user has pressed it again meanwhile; for a key found
    // inactive it stays on (a press switches off, another tries again).
    if (!m_controller->isSuperseded(attempt) && reason != ConnectionFailure::keyInactive)
        m_switchOn = false;
    m_fastestInUse.clear();
    // The page is brought up to date before the dialog opens, so what stands behind it already
    // shows the new switch position.
    rebuild();
    showErrorDialog(messageOf(reason));
}

void VPNAppState::onLost(ConnectionLoss reason, bool wasServing)
{
    const LossShown shown = shownFor(reason);
    if (shown.switchOff)
        m_switchOn = false;
    m_fastestInUse.clear();
    rebuild();
    if (shown.dialog)
        showErrorDialog(messageOf(*shown.dialog));
    // A notification goes out only if the tunnel was really in use. A block outranks the loss's
    // own words: if the core ends while the kill switch holds, the user reads that the internet is
    // blocked, not just that the VPN is off.
    if (wasServing)
        emit tunnelLost(internetBlocked() ? kBlockedNotice : shown.notice);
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
    // Row 3 becomes server 2. Row 0 of an empty list and row -1 reach chooseServerAt as -1 and -2,
    // which its range test ignores.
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
    // The old choice goes first, so an address that is not listed leaves nothing chosen, and so
    // does "fastest" with an empty list; connectVPN then fails with noServerChosen.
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

// The address is taken by value because the coroutine can outlive the caller's string.
QCoro::Task<> VPNAppState::serverChange(QString urlAddress, bool fastest)
{
    QPointer<VPNAppState> self(this);
    selectServer(urlAddress, fastest);
    // With the switch off the choice is only remembered for the next switch-on. The page is
    // checked even without a wait, since selectServer's rebuild may run other code.
    if (!self || !m_switchOn)
        co_return;
    co_await reconnect();
}

QCoro::Task<> VPNAppState::reconnect()
{
    QPointer<VPNAppState> self(this);
    const ConnectionController::Attempt attempt = co_await m_controller->stopToReconnect();
    // If something superseded this attempt during the stop, this run ends here and leaves the
    // connecting to the later action.
    if (!self || m_disposed || m_controller->isSuperseded(attempt))
        co_return;
    m_fastestInUse.clear();
    rebuild();
    // Nothing is carried over from the old tunnel: connectVPN reads the fields afresh, which is
    // how a new server, mode or routing takes effect. With the fastest server chosen it may
    // measure and pick again.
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
    // Set after the reload, because a state change during the wait would have cleared it in
    // onStateChanged.
    m_backFromAddKey = true;
    rebuild();
}

QCoro::Task<> VPNAppState::onKeyCheckTick()
{
    QPointer<VPNAppState> self(this);
    const bool active = co_await checkToken();
    // After a rejection (or disposal) the periodic check has ended; late answers change nothing.
    if (!self || active || m_disposed || m_keyCheckRejected)
        co_return;
    // Set before the wait below: the timer goes on ticking while the tunnel is stopped, and with
    // this set new ticks start no check and answers still on their way return above.
    m_keyCheckRejected = true;
    co_await m_controller->drop(ConnectionLoss::keyRejected);
    if (!self)
        co_return;
    m_keyCheckTimer.stop();
    rebuild();
}

void VPNAppState::liftBlock()
{
    // A tunnel on or coming up is switched off as by the round button: that lifts the block too.
    if (m_switchOn) {
        // toggleVPN flips m_switchOn to false and runs the usual switch-off.
        toggleVPN();
        return;
    }
    // Overtakes a switch-on that may still be waiting, so that it cannot go on while the block is
    // being lifted.
    m_controller->supersede();
    runDetached(liftBlockNow());
}

QCoro::Task<> VPNAppState::liftBlockNow()
{
    QPointer<VPNAppState> self(this);
    co_await m_controller->liftBlock();
    if (self)
        rebuild();
}

void VPNAppState::networkChanged()
{
    if (m_started && !m_disposed && m_health)
        m_health->networkChanged();
}

QCoro::Task<> VPNAppState::reapplyWholeSystem()
{
    co_await m_controller->reapply();
}

QCoro::Task<> VPNAppState::answerShutdown(std::function<void(const QByteArray &)> reply)
{
    // No new key check should start while the process is going down.
    m_keyCheckTimer.stop();
    m_controller->supersede();
    co_await disconnectVPN();
    // Sent only after the stop has finished, since the engine takes it as the sign that the
    // process may end. It uses just the coroutine's own copy of the callback, so no check of the
    // page is needed.
    reply({});
}

void VPNAppState::showErrorDialog(const QString &message)
{
    // Without services or dialogs the message is dropped; no caller waits for an answer to it.
    if (m_services && m_services->dialogs())
        m_services->dialogs()->showConnectionPageDialog(message);
}

} // namespace korvel
