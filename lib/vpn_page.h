#pragma once

#include "connection/connection_controller.h"

#include "korvel/tunnel/zeltrun.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace korvel {

class AppServices;
class ConnectionHealth;
class ServerLatency;

// The status line's words, for whatever else shows the tunnel's state in the page's own words.
namespace status {
inline const QString notConnected = QStringLiteral("НЕ ПОДКЛЮЧЕНО");
inline const QString connecting = QStringLiteral("ПОДКЛЮЧЕНИЕ...");
inline const QString connected = QStringLiteral("ПОДКЛЮЧЕНО");
// A status word as the user reads it, in the user's language (the words above stay what code compares).
[[nodiscard]] QString shown(const QString &word);
// Which mode is on, under the status line and in the tray's tooltip.
inline const QString wholeSystemMode = QStringLiteral("Режим: весь трафик");
inline const QString proxyMode = QStringLiteral("Режим: только прокси");
// The kill switch holds outside traffic after the tunnel dropped, in the status block, the tray's
// tooltip and the notification.
inline const QString internetBlocked = QStringLiteral("Интернет заблокирован: VPN отключился");
// While the whole-system mode comes up and the system is about to ask (or asks) for the consent.
inline const QString consentReason =
    QStringLiteral("Система спросит пароль администратора: он нужен, чтобы направить через VPN трафик всех программ.");
} // namespace status

// The connection page's state: server list, switch, status line, the key check and the dialogs. It
// owns the client's one connection controller and shows its state in words. QML calls initState()
// once the page exists and dispose() when it goes; every change that must be shown emits rebuilt().
class VPNAppState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(korvel::AppServices *services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY rebuilt)
    Q_PROPERTY(QString statusText READ statusText NOTIFY rebuilt)
    Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY rebuilt)
    Q_PROPERTY(bool hasServers READ hasServers NOTIFY rebuilt)
    Q_PROPERTY(QVariantList servers READ servers NOTIFY rebuilt)
    Q_PROPERTY(QVariantList serverEntries READ serverEntries NOTIFY rebuilt)
    Q_PROPERTY(bool hasSelectedServer READ hasSelectedServer NOTIFY rebuilt)
    Q_PROPERTY(QVariantMap selectedServer READ selectedServer NOTIFY rebuilt)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY rebuilt)
    Q_PROPERTY(QString vlessLink READ vlessLink NOTIFY rebuilt)
    Q_PROPERTY(QString endDate READ endDate NOTIFY rebuilt)
    Q_PROPERTY(QString endDateText READ endDateText NOTIFY rebuilt)
    Q_PROPERTY(bool statusBlockVisible READ statusBlockVisible NOTIFY rebuilt)
    Q_PROPERTY(QString modeText READ modeText NOTIFY rebuilt)
    Q_PROPERTY(QString routingText READ routingText NOTIFY rebuilt)
    Q_PROPERTY(bool wholeSystem READ wholeSystem WRITE setWholeSystem NOTIFY rebuilt)
    Q_PROPERTY(bool wholeSystemSupported READ wholeSystemSupported NOTIFY rebuilt)
    Q_PROPERTY(bool killSwitch READ killSwitch WRITE setKillSwitch NOTIFY rebuilt)
    Q_PROPERTY(bool internetBlocked READ internetBlocked NOTIFY rebuilt)
    Q_PROPERTY(QString blockedText READ blockedText NOTIFY rebuilt)
    Q_PROPERTY(QString consentText READ consentText NOTIFY rebuilt)
    Q_PROPERTY(korvel::ServerLatency *latency READ latency CONSTANT)
    Q_PROPERTY(QVariantList pickerEntries READ pickerEntries NOTIFY rebuilt)
    Q_PROPERTY(int pickerIndex READ pickerIndex NOTIFY rebuilt)
    Q_PROPERTY(bool fastestChosen READ fastestChosen NOTIFY rebuilt)
    Q_PROPERTY(QString serverInUseText READ serverInUseText NOTIFY rebuilt)
    Q_PROPERTY(QObject *core READ coreObject NOTIFY rebuilt)
    Q_PROPERTY(bool keyCheckActive READ keyCheckActive NOTIFY rebuilt)
    Q_PROPERTY(int keyCheckInterval READ keyCheckInterval WRITE setKeyCheckInterval NOTIFY keyCheckIntervalChanged)
public:
    explicit VPNAppState(QObject *parent = nullptr);
    ~VPNAppState() override;

    [[nodiscard]] AppServices *services() const { return m_services; }
    void setServices(AppServices *services);

    // The round button's position: switched on by the user (the tunnel may still be coming up, or
    // have dropped while the switch stays on).
    [[nodiscard]] bool isConnected() const { return m_switchOn; }
    // The status line's word for the connection's state (one of the status words).
    [[nodiscard]] QString statusText() const;
    // The status line as shown: statusText in the user's language.
    [[nodiscard]] QString statusLabel() const { return status::shown(statusText()); }
    // "servers" of the last reply that carried one; false while there is none (also for a null list).
    [[nodiscard]] bool hasServers() const { return m_hasServers; }
    [[nodiscard]] QVariantList servers() const { return m_servers; }
    // The picker's entries: {"location", "address"} as texts (non-text values show as empty text).
    [[nodiscard]] QVariantList serverEntries() const;
    [[nodiscard]] bool hasSelectedServer() const { return m_hasSelectedServer; }
    [[nodiscard]] QVariantMap selectedServer() const { return m_selectedServer; }
    // Index of the first entry holding the selected address; -1 when none does (the hint shows).
    [[nodiscard]] int selectedIndex() const;
    [[nodiscard]] QString vlessLink() const { return m_vlessLink; }
    [[nodiscard]] QString endDate() const { return m_endDate; }
    [[nodiscard]] QString endDateText() const;
    // Which mode the tunnel shown as connected runs in; empty while no tunnel of ours is shown as on.
    [[nodiscard]] QString modeText() const;
    // Every program's traffic through the tunnel at the next switch-on ("Весь трафик через VPN").
    // Changing it while the tunnel is on or coming up switches on again in the new mode.
    [[nodiscard]] bool wholeSystem() const { return m_wholeSystem; }
    void setWholeSystem(bool on);
    // What goes past the tunnel ("Мимо VPN"), with how the status block names it. A change while the
    // tunnel is on or coming up switches on again with the new rules at once (the core starts anew
    // on the same port, in the proxy mode within a fraction of a second).
    void setRouting(const tunnel::SplitRouting &routing, const QString &summary);
    [[nodiscard]] const tunnel::SplitRouting &routing() const { return m_routing; }
    // The rules in use, while the tunnel is shown as on; empty otherwise or without a rule.
    [[nodiscard]] QString routingText() const;
    // Whether this platform has the whole-system mode at all (not on macOS).
    [[nodiscard]] bool wholeSystemSupported() const;
    // "Блокировать интернет без VPN": with the whole-system mode, a tunnel that drops unasked leaves
    // outside traffic blocked. Changing it while that mode runs gives the privileged side the new
    // request; switching it (or the whole-system mode) off while blocked lifts the block.
    [[nodiscard]] bool killSwitch() const { return m_killSwitch; }
    void setKillSwitch(bool on);
    // The kill switch holds outside traffic (a drop, or an earlier run killed) while no tunnel serves.
    [[nodiscard]] bool internetBlocked() const;
    // The status block's line while blocked, in the user's language; empty otherwise.
    [[nodiscard]] QString blockedText() const;
    // Why the system asks for the administrator's password, in the user's language, while a
    // switch-on in the whole-system mode waits for that consent; empty otherwise.
    [[nodiscard]] QString consentText() const;
    [[nodiscard]] bool statusBlockVisible() const { return m_hasSelectedServer || m_fastestChosen || m_switchOn; }
    [[nodiscard]] ServerLatency *latency() const { return m_latency; }
    // The picker's entries: "Самый быстрый сервер" first (while there are servers), then the servers
    // in the service's order; each {"location", "address", "fastest"}.
    [[nodiscard]] QVariantList pickerEntries() const;
    // The chosen entry's index among pickerEntries(); -1 when nothing is chosen.
    [[nodiscard]] int pickerIndex() const;
    // "Самый быстрый сервер" is chosen (then no single server is selected).
    [[nodiscard]] bool fastestChosen() const { return m_fastestChosen; }
    // The server a tunnel switched on with "Самый быстрый сервер" uses, named for the status block.
    [[nodiscard]] QString serverInUseText() const;
    // The record of the server the tunnel uses or would use: the selected one, or the one
    // "Самый быстрый сервер" picked; empty when none.
    [[nodiscard]] QVariantMap serverInUse() const;
    [[nodiscard]] tunnel::Zeltrun *core() const { return m_controller->core(); }
    [[nodiscard]] QObject *coreObject() const { return core(); }
    // The connection's state machine, for whatever else shows or watches the connection.
    [[nodiscard]] ConnectionController *connection() const { return m_controller; }
    [[nodiscard]] bool keyCheckActive() const { return m_keyCheckTimer.isActive(); }
    [[nodiscard]] int keyCheckInterval() const { return m_keyCheckTimer.interval(); }
    // A running periodic check restarts with the new period.
    void setKeyCheckInterval(int milliseconds);

    // Start-up: lifecycle observer and handler, the core controller, the VPN detection, the data load
    // and the periodic key check. Runs once; needs the services.
    Q_INVOKABLE void initState();
    // Page end: stops observing, removes the handlers, stops the key check and disconnects.
    Q_INVOKABLE void dispose();

    // The on/off button.
    Q_INVOKABLE void toggleVPN();
    // "Откл" while blocked: lifts the block (and stops a tunnel that is coming up).
    Q_INVOKABLE void liftBlock();
    // A wake-up or a change of network: the whole-system mode gets its request again (the servers'
    // addresses looked up anew) and the server must answer within the start's bound; otherwise the
    // page shows a failed start and a kill switch keeps its block.
    void networkChanged();
    // A choice in the open picker, also of the entry already selected.
    Q_INVOKABLE void changeServer(const QString &urlAddress);
    Q_INVOKABLE void chooseServerAt(int index);
    // Selects the server without the server change's reconnect: a server remembered from an earlier
    // run is chosen again without starting or stopping anything ("Самый быстрый сервер" when fastest).
    void selectServer(const QString &urlAddress, bool fastest = false);
    // "Самый быстрый сервер" chosen.
    Q_INVOKABLE void chooseFastest();
    // A choice in the open picker by its index among pickerEntries().
    Q_INVOKABLE void choosePickerEntry(int index);
    // The picker was opened: figures older than a minute are measured again.
    Q_INVOKABLE void pickerOpened();
    // The add-key page opened from this page has closed: reload the data, then "Не подключен".
    Q_INVOKABLE void addKeyPageClosed();
    // Lifecycle observer hook; reacts to "AppLifecycleState.detached" only.
    Q_INVOKABLE void didChangeAppLifecycleState(const QString &state);

    // The operations, awaitable for tests; the page starts them without waiting.
    static QString extractEmail(const QString &link);
    QCoro::Task<bool> checkToken();
    QCoro::Task<> connectVPN();
    QCoro::Task<> disconnectVPN(tunnel::Zeltrun::StopKind kind = tunnel::Zeltrun::StopKind::asked);
    // The running whole-system mode's request sent again (a network change, the kill switch changed).
    QCoro::Task<> reapplyWholeSystem();
    QCoro::Task<> liftBlockNow();
    QCoro::Task<> checkAndPromptForData();
    QCoro::Task<> checkVpnActive();

signals:
    void servicesChanged();
    void rebuilt();
    void keyCheckIntervalChanged();
    // The tunnel, shown as up, went down without the user asking: the core ended or the periodic
    // check rejected the key. `message` says why, in the page's own words.
    void tunnelLost(const QString &message);

private:
    void listenToLifecycle();
    void initV2Ray();
    void checkKeyEveryMinutes();
    QCoro::Task<> onKeyCheckTick();
    QCoro::Task<> serverChange(QString urlAddress, bool fastest);
    [[nodiscard]] QStringList serverAddresses() const;
    // Stop, then switch on again with the current server and mode.
    QCoro::Task<> reconnect();
    QCoro::Task<> refreshAfterAddKey();
    QCoro::Task<> answerShutdown(std::function<void(const QByteArray &)> reply);
    void onDetached();
    void onStateChanged();
    void onFailed(ConnectionFailure reason, ConnectionController::Attempt attempt);
    void onLost(ConnectionLoss reason, bool wasServing);
    void showErrorDialog(const QString &message);
    void rebuild() { emit rebuilt(); }

    QPointer<AppServices> m_services;
    ConnectionController *m_controller;
    ConnectionHealth *m_health = nullptr;
    bool m_switchOn = false;
    // "Не подключен" after the add-key page closed, until the connection's state next changes.
    bool m_backFromAddKey = false;
    bool m_hasServers = false;
    QVariantList m_servers;
    bool m_hasSelectedServer = false;
    QVariantMap m_selectedServer;
    bool m_fastestChosen = false;
    QVariantMap m_fastestInUse; // what "Самый быстрый сервер" picked for the tunnel now up
    ServerLatency *m_latency;
    QString m_vlessLink;
    QString m_endDate;
    bool m_wholeSystem = false;
    tunnel::SplitRouting m_routing;
    QString m_routingSummary;
    bool m_killSwitch = false;
    bool m_keyCheckIntervalSet = false;
    QTimer m_keyCheckTimer;
    bool m_keyCheckRejected = false;
    bool m_started = false;
    bool m_disposed = false;
    QMetaObject::Connection m_observer;
};

} // namespace korvel
