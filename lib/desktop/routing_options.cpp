/*
 * Shows and edits the user's own routing list and its direction, straight on AppSettings. Nothing
 * is cached but the last entry error: getters read the settings each time, and
 * AppSettings::changed is passed on as changed(). Without settings the getters return empty or
 * false values and the setters change nothing.
 */
#include "routing_options.h"

#include "app_settings.h"
#include "routing/routing_entry.h"

namespace korvel {

RoutingOptions::RoutingOptions(QObject *parent)
    : QObject(parent)
{
}

void RoutingOptions::setSettings(AppSettings *settings)
{
    if (m_settings == settings)
        return;
    if (m_settings)
        m_settings->disconnect(this);
    m_settings = settings;
    if (settings)
        connect(settings, &AppSettings::changed, this, &RoutingOptions::changed);
    emit changed();
}

bool RoutingOptions::onlyListed() const
{
    return m_settings && m_settings->onlyListedThroughVpn();
}

QStringList RoutingOptions::entries() const
{
    return m_settings ? m_settings->ownRoutingEntries() : QStringList();
}

QString RoutingOptions::countText() const
{
    return tr("%1 из %2", "entries in the own list, of the most it keeps")
        .arg(entries().size())
        .arg(routing::kMaxOwnEntries);
}

void RoutingOptions::setOnlyListed(bool on)
{
    if (m_settings)
        m_settings->setOnlyListedThroughVpn(on);
    emit changed(); // the choice shows the setting, saved or not
}

bool RoutingOptions::add(const QString &typed)
{
    if (!m_settings)
        return false;
    // A copy is edited, so a refused entry never touches the stored list.
    QStringList list = m_settings->ownRoutingEntries();
    const routing::EntryCheck checked = routing::RoutingEntries::checkAddition(list, typed);
    if (!checked.entry) {
        setEntryError(checked.refusal);
        return false;
    }
    // The checked form is stored, not the text as typed.
    list.append(checked.entry->shown);
    if (!m_settings->setOwnRoutingEntries(list)) {
        setEntryError(tr("Не удалось сохранить список: папка настроек недоступна для записи."));
        return false;
    }
    setEntryError({});
    return true;
}

void RoutingOptions::remove(int index)
{
    if (!m_settings)
        return;
    QStringList list = m_settings->ownRoutingEntries();
    // The index comes from the page and may be stale; removeAt() needs one inside the list, so
    // with three entries only 0 to 2 pass.
    if (index < 0 || index >= list.size())
        return;
    list.removeAt(index);
    m_settings->setOwnRoutingEntries(list);
    // Sent whatever the save returned, so the page reads the list as it now stands.
    emit changed();
}

void RoutingOptions::setEntryError(const QString &text)
{
    if (m_entryError == text)
        return;
    m_entryError = text;
    emit entryErrorChanged();
}

} // namespace korvel
