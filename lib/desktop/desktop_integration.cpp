#include "desktop_integration.h"

#include "app_services.h"
#include "app_settings.h"
#include "autostart.h"
#include "dialogs/message_dialogs.h"
#include "notifier.h"
#include "routing/routing_summary.h"
#include "routing/split_routing_choice.h"
#include "server_memory.h"
#include "tray_controller.h"
#include "tray_host.h"
#include "vpn_page.h"

#include "korvel/engine/Console.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

using namespace Qt::StringLiterals;

namespace korvel {

DesktopIntegration::DesktopIntegration(AppServices *services, QQuickWindow *window, QQmlEngine *qmlEngine,
                                       QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_window(window)
    , m_qmlEngine(qmlEngine)
    , m_settings(new AppSettings(this))
    , m_notifier(createNotifier())
    , m_serverMemory(new ServerMemory(m_settings, this))
    , m_tray(new TrayController(services, m_settings, window, this))
{
    connect(m_notifier.get(), &Notifier::trayMessageRequested, m_tray, &TrayController::trayMessage);
    // An option changed from the tray menu has no window to say it was not saved: a notification does.
    connect(m_tray, &TrayController::optionNotSaved, this,
            [this](const QString &message) { m_notifier->notify(u"KORVEL VPN"_s, message); });
    connect(m_settings, &AppSettings::changed, this, &DesktopIntegration::updateCloseToTray);
    connect(m_settings, &AppSettings::changed, this, &DesktopIntegration::applyWholeSystem);
    if (m_services) {
        connect(m_services, &AppServices::connectionPageChanged, this, &DesktopIntegration::watchPage);
        m_services->setDesktop(this);
    }
    watchPage();
}

DesktopIntegration::~DesktopIntegration()
{
    if (m_closeFilterInstalled)
        QCoreApplication::instance()->removeEventFilter(this);
}

QCoro::Task<> DesktopIntegration::start(bool startedFromLogin)
{
    QPointer<DesktopIntegration> self(this);
    // (No co_await inside a conditional expression: GCC 12 destroys its temporary twice.)
    QString folder;
    if (m_services)
        folder = co_await m_services->applicationSupportFolder();
    if (!self)
        co_return;
    m_settings->load(folder);
    // The login entry follows the setting: one left behind while it is off goes, and one whose client
    // has moved or gone since it was written is written again for this one.
    QString entryError;
    switch (autostart::reconcile(m_settings->launchAtLogin(), QCoreApplication::applicationFilePath(), &entryError)) {
    case autostart::Reconciled::unchanged:
        break;
    case autostart::Reconciled::removed:
        consoleLine(u"The login entry was removed: starting at login is off"_s);
        break;
    case autostart::Reconciled::rewritten:
        consoleLine(u"The login entry was written again for this client"_s);
        break;
    case autostart::Reconciled::failed:
        consoleLine(u"The login entry could not be made to follow the setting: "_s + entryError);
        break;
    }

    m_startedFromLogin = startedFromLogin;
    m_trayHost = createTrayHost();
    connect(m_trayHost.get(), &TrayHost::availableChanged, this, &DesktopIntegration::onTrayHostChanged);
    if (m_trayHost->isKnown())
        onTrayHostChanged();
}

bool DesktopIntegration::trayUsable() const
{
    return m_trayIcon && m_trayHost && m_trayHost->isAvailable();
}

void DesktopIntegration::onTrayHostChanged()
{
    if (m_trayHost->isAvailable())
        createTrayIcon();
    updateCloseToTray();
    emit trayChanged();
    if (m_windowDecided)
        return;
    // Once, with the first answer: started from login, the window may stay in the tray.
    m_windowDecided = true;
    const bool stayInTray = m_startedFromLogin && m_settings->closeToTray() && m_trayIcon;
    if (m_window && !stayInTray && !m_window->isVisible())
        m_tray->openWindow();
}

void DesktopIntegration::createTrayIcon()
{
    if (m_trayIcon || !m_qmlEngine)
        return;
    // Qt Labs Platform's tray icon, made only once a tray host is there: a desktop without one never
    // loads it.
    QQmlComponent component(m_qmlEngine, QUrl(u"qrc:/qt/qml/Korvel/qml/TrayIcon.qml"_s));
    if (component.isReady())
        m_trayIcon = component.createWithInitialProperties({{u"controller"_s, QVariant::fromValue(m_tray)}});
    if (!m_trayIcon) {
        consoleLine(u"The tray icon could not be created: "_s + component.errorString());
        return;
    }
    m_trayIcon->setParent(this);
}

void DesktopIntegration::updateCloseToTray()
{
    // Closing hides the window only where the tray can bring it back.
    const bool wanted = m_settings->closeToTray() && trayUsable();
    if (wanted == m_closeFilterInstalled)
        return;
    m_closeFilterInstalled = wanted;
    // On the application, so it sees the close before the host's own handling of it on the window.
    if (wanted)
        QCoreApplication::instance()->installEventFilter(this);
    else
        QCoreApplication::instance()->removeEventFilter(this);
}

bool DesktopIntegration::eventFilter(QObject *watched, QEvent *event)
{
    // The application's end (the host's orderly quit after SIGTERM, logout, "Выход") asks every window
    // to close first: from then on a close is a close, or the quit would be refused.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
        m_applicationQuitting = true;
    if (event->type() == QEvent::Close && watched == m_window && !m_tray->isQuitting() && !m_applicationQuitting) {
        // The tunnel and the periodic key check go on; the tray brings the window back.
        event->ignore();
        m_window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void DesktopIntegration::watchPage()
{
    VPNAppState *page = m_services ? m_services->connectionPage() : nullptr;
    m_serverMemory->watch(page);
    if (page == m_page)
        return;
    disconnect(m_pageConnection);
    m_page = page;
    if (page)
        m_pageConnection = connect(page, &VPNAppState::tunnelLost, this, &DesktopIntegration::onTunnelLost);
    applyWholeSystem();
}

void DesktopIntegration::applyWholeSystem()
{
    // The options live in the settings; the page applies the mode at its next switch-on, the rules
    // of "Мимо VPN" at once.
    if (m_page) {
        m_page->setWholeSystem(m_settings->wholeSystem());
        m_page->setKillSwitch(m_settings->killSwitch());
        const bool russianSites = m_settings->russianSitesDirect();
        const QStringList own = m_settings->ownRoutingEntries();
        const bool onlyListed = m_settings->onlyListedThroughVpn();
        m_page->setRouting(routing::splitRoutingOf(russianSites, own, onlyListed),
                           routing::RoutingSummary::text(russianSites, !own.isEmpty(), onlyListed));
    }
}

void DesktopIntegration::onTunnelLost(const QString &message)
{
    m_notifier->notify(tr("KORVEL VPN: НЕ ПОДКЛЮЧЕНО", "notification title: the tunnel went down"),
                       MessageDialogs::shownText(message));
}

} // namespace korvel
