/*
 * Backs the options page. Each switch is an OptionItem whose Definition holds texts and lambdas
 * that read and write a setting through the TrayController, so the item stores no value of its
 * own. OptionsState builds the items once, in its constructor, and later hands them the current
 * DesktopIntegration, which can change whenever AppServices does. Signals of the desktop and its
 * tray controller come back as OptionItem::changed, on which the page reads the values again. A
 * change that failed arrives as optionNotSaved and becomes errorText, until the next settings
 * change clears it.
 */
#include "options_state.h"

#include "app_services.h"
#include "app_settings.h"
#include "desktop_integration.h"
#include "tray_controller.h"

using namespace Qt::StringLiterals;

namespace korvel {

OptionItem::OptionItem(Definition definition, QObject *parent)
    : QObject(parent)
    , m_definition(std::move(definition))
{
}

void OptionItem::attach(DesktopIntegration *desktop)
{
    if (m_desktop == desktop)
        return;
    if (m_desktop) {
        // Both senders were connected by an earlier attach, so both are dropped; otherwise the
        // item would go on announcing changes of a desktop it no longer reads.
        m_desktop->disconnect(this);
        m_desktop->trayController()->disconnect(this);
    }
    m_desktop = desktop;
    if (desktop) {
        connect(desktop->trayController(), &TrayController::changed, this, &OptionItem::changed);
        connect(desktop, &DesktopIntegration::trayChanged, this, &OptionItem::changed);
    }
    // Sent for a null desktop too: the item then reads as unchecked and unavailable.
    emit changed();
}

QString OptionItem::explanation() const
{
    // Without a desktop there is no reason to ask for, so the ordinary explanation shows although
    // isAvailable() is false.
    const QString reason = m_desktop ? m_definition.unavailableReason(*m_desktop) : QString();
    return reason.isEmpty() ? m_definition.explanation : reason;
}

bool OptionItem::isChecked() const
{
    return m_desktop && m_definition.read(*m_desktop->trayController());
}

bool OptionItem::isAvailable() const
{
    return m_desktop && m_definition.unavailableReason(*m_desktop).isEmpty();
}

void OptionItem::request(bool on)
{
    // An option that does not apply is not written at all; the signal below then makes the control
    // drop the user's flip.
    if (isAvailable())
        m_definition.write(*m_desktop->trayController(), on);
    // Whatever came of it, the control shows the setting as it now is.
    emit changed();
}

QString OptionsState::noWholeSystemReason(const TrayController &tray)
{
    // The platform is asked first because wholeSystemAvailable() is also false where the mode is
    // unsupported; in the other order such a user would be told to install a helper that cannot
    // help.
    if (!tray.wholeSystemOnThisPlatform())
        return tr("Недоступно: на этой системе VPN работает только через настройки прокси.");
    if (!tray.wholeSystemAvailable())
        return tr("Недоступно: не установлена служебная программа этого режима. Установите пакет KORVEL VPN, "
                  "а если программа собрана из исходников, выполните «sudo make install-helper».");
    return {};
}

OptionsState::OptionsState(QObject *parent)
    : QObject(parent)
{
    // The options, in the tray menu's order. A new option is one more entry here.
    const QList<OptionItem::Definition> definitions{
        {u"launchAtLogin"_s, tr("Запускать при входе в систему"),
         tr("KORVEL VPN откроется сам, когда вы войдёте в систему."),
         [](TrayController &tray) { return tray.launchAtLogin(); },
         [](TrayController &tray, bool on) { tray.setLaunchAtLogin(on); }},
        {u"connectAtStart"_s, tr("Подключаться при запуске"),
         tr("При запуске VPN включится с сервером, выбранным в прошлый раз."),
         [](TrayController &tray) { return tray.connectAtStart(); },
         [](TrayController &tray, bool on) { tray.setConnectAtStart(on); }},
        {u"closeToTray"_s, tr("Сворачивать в трей при закрытии окна"),
         tr("Закрытое окно прячется в трей, VPN продолжает работать."),
         [](TrayController &tray) { return tray.closeToTray(); },
         [](TrayController &tray, bool on) { tray.setCloseToTray(on); },
         [](DesktopIntegration &desktop) {
             return desktop.trayUsable() ? QString()
                                         : tr("Недоступно: рабочий стол не показывает значки в трее.");
         }},
        {u"wholeSystem"_s, tr("Весь трафик через VPN"),
         tr("Через VPN идут все программы, не только браузер; включение спросит пароль администратора."),
         [](TrayController &tray) { return tray.wholeSystem(); },
         [](TrayController &tray, bool on) { tray.setWholeSystem(on); },
         [](DesktopIntegration &desktop) { return noWholeSystemReason(*desktop.trayController()); }},
        {u"killSwitch"_s, tr("Блокировать интернет без VPN"),
         tr("Если VPN отключится сам, интернет останется заблокированным, пока вы не включите или не выключите VPN."),
         [](TrayController &tray) { return tray.killSwitch(); },
         [](TrayController &tray, bool on) { tray.setKillSwitch(on); },
         [](DesktopIntegration &desktop) {
             const TrayController &tray = *desktop.trayController();
             // The reasons go from the broadest to the narrowest. With the helper installed and
             // the whole-system option off, the first check yields an empty text and the last line
             // gives the reason, so the kill switch stays unavailable until that option is on.
             if (const QString reason = noWholeSystemReason(tray); !reason.isEmpty())
                 return reason;
             return tray.wholeSystem() ? QString() : tr("Работает только вместе с «Весь трафик через VPN».");
         }},
    };
    // The items are children of this object, which deletes them; the list holds plain pointers.
    for (const OptionItem::Definition &definition : definitions)
        m_options.append(new OptionItem(definition, this));
    // Kept out of m_options, so neither options() nor option() finds it. Its Definition gives no
    // unavailableReason, and the default one returns an empty text: it is available whenever a
    // desktop is attached.
    m_russianSites = new OptionItem(
        {u"russianSites"_s, tr("Российские сайты напрямую"),
         tr("Сайты в зонах .ru, .рф и .su и российские сервисы на других именах (VK, Яндекс и другие) открываются без VPN."),
         [](TrayController &tray) { return tray.russianSitesDirect(); },
         [](TrayController &tray, bool on) { tray.setRussianSitesDirect(on); }},
        this);
    m_routing = new RoutingOptions(this);
}

void OptionsState::setServices(AppServices *services)
{
    if (m_services == services)
        return;
    if (m_services)
        m_services->disconnect(this);
    m_services = services;
    if (services)
        connect(services, &AppServices::desktopChanged, this, &OptionsState::attach);
    // The items are bound before servicesChanged() goes out, so whoever listens already reads
    // values of the new services.
    attach();
    emit servicesChanged();
}

// Returns nullptr for a key that no listed option has, so callers must check.
OptionItem *OptionsState::option(const QString &key) const
{
    for (OptionItem *item : m_options) {
        if (item->key() == key)
            return item;
    }
    return nullptr;
}

void OptionsState::attach()
{
    // Reached from setServices() and from desktopChanged; a null service or a null desktop both
    // end in detaching everything.
    DesktopIntegration *desktop = m_services ? m_services->desktop() : nullptr;
    if (desktop == m_desktop)
        return;
    // The two connections have different senders, the tray controller and the settings, so each is
    // dropped by its own handle. On the first call the handles are empty and disconnecting does
    // nothing.
    disconnect(m_notSaved);
    disconnect(m_changed);
    m_desktop = desktop;
    if (desktop) {
        TrayController *tray = desktop->trayController();
        m_notSaved = connect(tray, &TrayController::optionNotSaved, this, &OptionsState::setErrorText);
        // A change that was saved, from here or from the tray, ends the message.
        // (A failed save announces itself right after its own change signal.)
        m_changed = connect(desktop->settings(), &AppSettings::changed, this, [this] { setErrorText({}); });
    }
    for (OptionItem *item : std::as_const(m_options))
        item->attach(desktop);
    m_russianSites->attach(desktop);
    // RoutingOptions works on the settings directly, without the tray controller.
    m_routing->setSettings(desktop ? desktop->settings() : nullptr);
}

void OptionsState::setErrorText(const QString &text)
{
    if (m_errorText == text)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

} // namespace korvel
