#include "tray_controller.h"

#include "app_services.h"
#include "app_settings.h"
#include "autostart.h"
#include "vpn_page.h"

#include "korvel/engine/Console.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

using namespace Qt::StringLiterals;

namespace korvel {

TrayController::TrayController(AppServices *services, AppSettings *settings, QQuickWindow *window, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_settings(settings)
    , m_window(window)
{
    connect(m_settings, &AppSettings::changed, this, &TrayController::changed);
    connect(m_settings, &AppSettings::saveFailed, this, [this] {
        emit optionNotSaved(tr("Не удалось сохранить настройки: папка настроек недоступна для записи."));
    });
    if (m_services)
        connect(m_services, &AppServices::connectionPageChanged, this, &TrayController::watchPage);
    watchPage();
    m_wholeSystemAvailableSeen = wholeSystemAvailable();
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                recheckInstalled();
        });
    }
}

void TrayController::recheckInstalled()
{
    const bool available = wholeSystemAvailable();
    if (available == m_wholeSystemAvailableSeen)
        return;
    m_wholeSystemAvailableSeen = available;
    emit changed();
}

void TrayController::watchPage()
{
    VPNAppState *page = m_services ? m_services->connectionPage() : nullptr;
    if (page == m_page && page)
        return;
    disconnect(m_pageConnection);
    disconnect(m_connectionConnection);
    m_page = page;
    if (page) {
        m_pageConnection = connect(page, &VPNAppState::rebuilt, this, &TrayController::changed);
        m_connectionConnection = connect(page->connection(), &ConnectionController::stateChanged, this, &TrayController::changed);
    }
    emit changed();
}

TrayController::TunnelState TrayController::tunnelState() const
{
    // The connection's state decides; the page only lends its words.
    if (!m_page)
        return TunnelState::off;
    using State = ConnectionController::State;
    switch (m_page->connection()->state()) {
    case State::connecting:
    case State::disconnecting:
        return TunnelState::connecting;
    case State::on:
    case State::reapplying:
        return TunnelState::connected;
    case State::off:
    case State::reconnecting:
    case State::blocked:
        break;
    }
    return m_page->internetBlocked() ? TunnelState::blocked : TunnelState::off;
}

QUrl TrayController::iconSource() const
{
    switch (tunnelState()) {
    case TunnelState::connecting:
        return QUrl(u"qrc:/assets/tray/connecting.svg"_s);
    case TunnelState::connected:
        return QUrl(u"qrc:/assets/tray/connected.svg"_s);
    case TunnelState::blocked:
        return QUrl(u"qrc:/assets/tray/blocked.svg"_s);
    case TunnelState::off:
        break;
    }
    return QUrl(u"qrc:/assets/tray/off.svg"_s);
}

QString TrayController::toolTip() const
{
    QString tip = u"KORVEL VPN: "_s + (m_page ? m_page->statusLabel() : status::shown(status::notConnected));
    if (tunnelState() == TunnelState::connected && !m_page->serverInUse().isEmpty()) {
        const QVariant location = m_page->serverInUse().value(u"location"_s);
        if (location.typeId() == QMetaType::QString && !location.toString().isEmpty())
            tip += u" — "_s + location.toString();
    }
    if (tunnelState() == TunnelState::connected && !m_page->modeText().isEmpty())
        tip += u'\n' + m_page->modeText();
    if (tunnelState() == TunnelState::connected && !m_page->routingText().isEmpty())
        tip += u'\n' + m_page->routingText();
    if (tunnelState() == TunnelState::blocked)
        tip = u"KORVEL VPN: "_s + m_page->blockedText();
    return tip;
}

QString TrayController::toggleText() const
{
    return m_page && m_page->isConnected() ? tr("Откл", "switches the tunnel off") : tr("Вкл", "switches the tunnel on");
}

bool TrayController::toggleEnabled() const
{
    // Exactly when the page shows its round button.
    return m_page && m_page->statusBlockVisible();
}

bool TrayController::launchAtLogin() const
{
    return m_settings->launchAtLogin();
}

bool TrayController::connectAtStart() const
{
    return m_settings->connectAtStart();
}

bool TrayController::closeToTray() const
{
    return m_settings->closeToTray();
}

bool TrayController::wholeSystem() const
{
    return m_settings->wholeSystem();
}

bool TrayController::wholeSystemAvailable() const
{
    return wholeSystemOnThisPlatform() && m_services->systemTunnel()->isInstalled();
}

bool TrayController::wholeSystemOnThisPlatform() const
{
    return m_services && m_services->systemTunnel() && m_services->systemTunnel()->isSupported();
}

bool TrayController::killSwitch() const
{
    return m_settings->killSwitch();
}

bool TrayController::internetBlocked() const
{
    return m_page && m_page->internetBlocked();
}

bool TrayController::liftOffered() const
{
    return internetBlocked() && !m_page->isConnected();
}

void TrayController::openWindow()
{
    if (!m_window)
        return;
    if (m_window->windowStates() & Qt::WindowMinimized)
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void TrayController::toggle()
{
    if (toggleEnabled())
        m_page->toggleVPN();
}

void TrayController::iconClicked()
{
    const bool inFront = m_window && m_window->isVisible() && m_window->isExposed()
        && !(m_window->windowStates() & Qt::WindowMinimized);
    if (inFront && m_settings->closeToTray())
        m_window->hide();
    else
        openWindow();
}

void TrayController::setLaunchAtLogin(bool on)
{
    const QString executable = QCoreApplication::applicationFilePath();
    QString error;
    if (!autostart::setEnabled(on, executable, &error)) {
        consoleLine(u"The login entry could not be changed: "_s + error);
        emit changed(); // the menu shows the option as it still is
        emit optionNotSaved(tr("Не удалось изменить запуск при входе в систему: папка автозапуска недоступна для записи."));
        return;
    }
    // A setting that could not be saved takes the login entry back with it.
    if (!m_settings->setLaunchAtLogin(on))
        (void)autostart::setEnabled(!on, executable);
}

void TrayController::setConnectAtStart(bool on)
{
    m_settings->setConnectAtStart(on);
}

void TrayController::setCloseToTray(bool on)
{
    m_settings->setCloseToTray(on);
}

void TrayController::setWholeSystem(bool on)
{
    if (!on || wholeSystemAvailable())
        m_settings->setWholeSystem(on);
    else
        emit changed(); // the menu shows the option as it still is
}

bool TrayController::russianSitesDirect() const
{
    return m_settings->russianSitesDirect();
}

void TrayController::setRussianSitesDirect(bool on)
{
    m_settings->setRussianSitesDirect(on);
}

void TrayController::setKillSwitch(bool on)
{
    if (!on || killSwitchEnabled())
        m_settings->setKillSwitch(on);
    else
        emit changed(); // the menu shows the option as it still is
}

void TrayController::liftBlock()
{
    if (m_page)
        m_page->liftBlock();
}

void TrayController::quit()
{
    m_quitting = true;
    // A window that was ever shown closes through the host's orderly end; one never shown has no
    // close to pass on, and the application's end takes the same orderly way.
    if (m_window && m_window->handle())
        m_window->close();
    else
        QCoreApplication::quit();
}

} // namespace korvel
