#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>

class QQmlEngine;
class QQuickWindow;

namespace korvel {

class AppServices;
class AppSettings;
class Notifier;
class ServerMemory;
class TrayController;
class TrayHost;
class VPNAppState;

// The client's life on the desktop: its settings file, the remembered server, the tray icon and its
// menu, closing to the tray, starting hidden at login and the notification when the tunnel drops by
// itself. It only watches the connection page and calls the page's own operations; the page knows
// nothing of it.
class DesktopIntegration : public QObject
{
    Q_OBJECT
public:
    DesktopIntegration(AppServices *services, QQuickWindow *window, QQmlEngine *qmlEngine, QObject *parent = nullptr);
    ~DesktopIntegration() override;

    // Reads the settings (the application-support folder comes from the host) and sets up the rest.
    // Started from login (`startedFromLogin`) the window stays hidden when the tray can take it;
    // otherwise it is shown.
    QCoro::Task<> start(bool startedFromLogin);

    [[nodiscard]] AppSettings *settings() const { return m_settings; }
    [[nodiscard]] TrayController *trayController() const { return m_tray; }
    // Whether the tray icon exists (a tray host was there and the icon could be made).
    [[nodiscard]] bool hasTrayIcon() const { return m_trayIcon != nullptr; }
    // Whether the tray can bring a hidden window back right now (what closing to the tray needs).
    [[nodiscard]] bool trayUsable() const;

signals:
    // The tray icon came or the tray host came or went.
    void trayChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onTrayHostChanged();
    void createTrayIcon();
    void updateCloseToTray();
    void watchPage();
    void onTunnelLost(const QString &message);
    void applyWholeSystem();

    QPointer<AppServices> m_services;
    QPointer<QQuickWindow> m_window;
    QPointer<QQmlEngine> m_qmlEngine;
    AppSettings *m_settings;
    std::unique_ptr<TrayHost> m_trayHost;
    std::unique_ptr<Notifier> m_notifier;
    ServerMemory *m_serverMemory;
    TrayController *m_tray;
    QObject *m_trayIcon = nullptr;
    QPointer<VPNAppState> m_page;
    QMetaObject::Connection m_pageConnection;
    bool m_closeFilterInstalled = false;
    bool m_applicationQuitting = false;
    bool m_startedFromLogin = false;
    bool m_windowDecided = false;
};

} // namespace korvel
