#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QUrl>

class QQuickWindow;

namespace korvel {

class AppServices;
class AppSettings;
class VPNAppState;

// What the tray icon shows and does. It watches the connection page's state and calls the page's
// own operations (the round button's), so every rule of the page holds from the tray too.
class TrayController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the desktop integration")
    Q_PROPERTY(QUrl iconSource READ iconSource NOTIFY changed)
    Q_PROPERTY(QString toolTip READ toolTip NOTIFY changed)
    Q_PROPERTY(QString toggleText READ toggleText NOTIFY changed)
    Q_PROPERTY(bool toggleEnabled READ toggleEnabled NOTIFY changed)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)
    Q_PROPERTY(bool connectAtStart READ connectAtStart NOTIFY changed)
    Q_PROPERTY(bool closeToTray READ closeToTray NOTIFY changed)
    Q_PROPERTY(bool wholeSystem READ wholeSystem NOTIFY changed)
    Q_PROPERTY(bool wholeSystemAvailable READ wholeSystemAvailable NOTIFY changed)
    Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY changed)
    Q_PROPERTY(bool killSwitchEnabled READ killSwitchEnabled NOTIFY changed)
    Q_PROPERTY(bool internetBlocked READ internetBlocked NOTIFY changed)
    Q_PROPERTY(bool liftOffered READ liftOffered NOTIFY changed)
public:
    enum class TunnelState { off, connecting, connected, blocked };
    Q_ENUM(TunnelState)

    TrayController(AppServices *services, AppSettings *settings, QQuickWindow *window, QObject *parent = nullptr);

    [[nodiscard]] TunnelState tunnelState() const;
    [[nodiscard]] QUrl iconSource() const;
    [[nodiscard]] QString toolTip() const;
    [[nodiscard]] QString toggleText() const;
    [[nodiscard]] bool toggleEnabled() const;
    [[nodiscard]] bool launchAtLogin() const;
    [[nodiscard]] bool connectAtStart() const;
    [[nodiscard]] bool closeToTray() const;
    [[nodiscard]] bool wholeSystem() const;
    // Whether the platform has the whole-system mode; the menu offers it only then.
    // The platform has the mode and its privileged side is installed.
    [[nodiscard]] bool wholeSystemAvailable() const;
    [[nodiscard]] bool wholeSystemOnThisPlatform() const;
    // Looks again whether the privileged side is installed (the user may just have run
    // `make install-helper` or installed the package): when the menu opens and when the window
    // comes to the front, so the option is offered without a restart.
    Q_INVOKABLE void recheckInstalled();
    // "Блокировать интернет без VPN"; it applies to the whole-system mode only.
    [[nodiscard]] bool killSwitch() const;
    [[nodiscard]] bool killSwitchEnabled() const { return wholeSystemAvailable() && wholeSystem(); }
    // The kill switch holds outside traffic: the menu offers "Откл" beside "Вкл".
    [[nodiscard]] bool internetBlocked() const;
    // "Откл" beside "Вкл" while blocked (when the toggle reads "Откл" it lifts the block itself).
    [[nodiscard]] bool liftOffered() const;

    // "Открыть KORVEL VPN": shows, restores and raises the window.
    Q_INVOKABLE void openWindow();
    // "Вкл" / "Откл": the round button's operation.
    Q_INVOKABLE void toggle();
    // A click on the icon: shows the window, or hides it when it is in front and close-to-tray is on.
    Q_INVOKABLE void iconClicked();
    Q_INVOKABLE void setLaunchAtLogin(bool on);
    Q_INVOKABLE void setConnectAtStart(bool on);
    Q_INVOKABLE void setCloseToTray(bool on);
    // "Весь трафик через VPN"; a tunnel that is on switches on again in the new mode.
    Q_INVOKABLE void setWholeSystem(bool on);
    Q_INVOKABLE void setKillSwitch(bool on);
    // "Российские сайты напрямую" (of "Мимо VPN" on the options page; not in the menu).
    [[nodiscard]] bool russianSitesDirect() const;
    void setRussianSitesDirect(bool on);
    // "Откл" while blocked: lifts the block.
    Q_INVOKABLE void liftBlock();
    // "Выход": the usual clean quit (tunnel down, proxy off).
    Q_INVOKABLE void quit();

    // Whether a close of the window is the one "Выход" asked for (and must not hide the window).
    [[nodiscard]] bool isQuitting() const { return m_quitting; }

signals:
    void changed();
    // The tray's own message, where that is the platform's notification.
    void trayMessage(const QString &title, const QString &body);
    // An option could not be changed and keeps its old value; `message` tells the user why.
    void optionNotSaved(const QString &message);

private:
    void watchPage();

    QPointer<AppServices> m_services;
    AppSettings *m_settings;
    QPointer<QQuickWindow> m_window;
    // What recheckInstalled() last found.
    bool m_wholeSystemAvailableSeen = false;
    QPointer<VPNAppState> m_page;
    QMetaObject::Connection m_pageConnection;
    QMetaObject::Connection m_connectionConnection;
    bool m_quitting = false;
};

} // namespace korvel
