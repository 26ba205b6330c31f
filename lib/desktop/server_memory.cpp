#include "server_memory.h"

#include "app_settings.h"
#include "app_services.h"
#include "vpn_page.h"

using namespace Qt::StringLiterals;

namespace korvel {

ServerMemory::ServerMemory(AppSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    connect(m_settings, &AppSettings::loadedChanged, this, &ServerMemory::update);
}

void ServerMemory::watch(VPNAppState *page)
{
    if (page == m_page)
        return;
    disconnect(m_pageConnection);
    m_page = page;
    if (page)
        m_pageConnection = connect(page, &VPNAppState::rebuilt, this, &ServerMemory::update);
    update();
}

void ServerMemory::update()
{
    if (!m_page || !m_settings->isLoaded())
        return;
    if (!m_restoreDone) {
        // Only the first list of the run restores; until it has come there is nothing to remember either.
        if (!m_page->hasServers())
            return;
        m_restoreDone = true;
        const QString remembered = m_settings->lastServer();
        const bool fastest = remembered == QLatin1String(fastestChoice);
        bool listed = fastest && !m_page->serverEntries().isEmpty();
        for (const QVariant &entry : m_page->serverEntries())
            listed = listed || entry.toMap().value(u"address"_s).toString() == remembered;
        if (remembered.isEmpty() || !listed || m_page->hasSelectedServer() || m_page->fastestChosen())
            return;
        // Chosen again without the server change's reconnect: a VPN interface found at start shows
        // the switch on, and nobody asked for a tunnel unless "Подключаться при запуске" is set.
        const QPointer<VPNAppState> page = m_page;
        page->selectServer(remembered, fastest);
        if (!page || !m_settings->connectAtStart())
            return;
        // Shown on by the interface found, with no core of ours: the reconnect starts it.
        if (!page->isConnected())
            page->toggleVPN();
        else if (fastest)
            page->chooseFastest();
        else
            page->changeServer(remembered);
        return;
    }
    if (m_page->fastestChosen() && m_settings->lastServer() != QLatin1String(fastestChoice)) {
        m_settings->setLastServer(QString::fromLatin1(fastestChoice));
    } else if (m_page->hasSelectedServer()) {
        const QVariant address = m_page->selectedServer().value(u"url_address"_s);
        if (address.typeId() == QMetaType::QString && address.toString() != m_settings->lastServer())
            m_settings->setLastServer(address.toString());
    }
}

} // namespace korvel
