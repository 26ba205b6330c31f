#include "main_screen_state.h"

#include "app_services.h"
#include "platform/memory_release.h"

#include "korvel/engine/Console.h"

#include <QCoroTask>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {
MainScreenState::Durations &sharedDurations()
{
    static MainScreenState::Durations durations;
    return durations;
}
} // namespace

MainScreenState::MainScreenState(QObject *parent)
    : MainScreenState(nullptr, sharedDurations(), parent)
{
}

MainScreenState::MainScreenState(AppServices *services, Durations durations, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_durations(durations)
{
}

void MainScreenState::setDefaultDurations(Durations durations)
{
    sharedDurations() = durations;
}

MainScreenState::Durations MainScreenState::defaultDurations()
{
    return sharedDurations();
}

void MainScreenState::setServices(AppServices *services)
{
    if (m_services == services)
        return;
    m_services = services;
    emit servicesChanged();
    if (m_complete)
        start();
}

void MainScreenState::componentComplete()
{
    m_complete = true;
    start();
}

MainScreenState::View MainScreenState::view() const
{
    if (m_isLoading)
        return View::Splash;
    return m_hasKey ? View::Tabbed : View::Welcome;
}

QString MainScreenState::noKeyLinkFor(const QString &siteOrigin)
{
    // «Выберите тариф KorvelVPN»: UTF-8 of the two Russian words, upper-case hex, spaces as %20.
    return siteOrigin
        + u"/#:~:text=%D0%92%D1%8B%D0%B1%D0%B5%D1%80%D0%B8%D1%82%D0%B5%20%D1%82%D0%B0%D1%80%D0%B8%D1%84%20KorvelVPN"_s;
}

QString MainScreenState::noKeyLink() const
{
    return m_services ? noKeyLinkFor(m_services->siteOrigin()) : QString();
}

void MainScreenState::start()
{
    if (m_started || !m_services)
        return;
    m_started = true;
    // The first build of the page.
    rebuild();
    QTimer::singleShot(m_durations.splash, this, [this]() {
        m_isLoading = false;
        rebuild();
        // The splash and the start-up are over: what they used and freed goes back.
        if (m_services)
            m_services->memoryRelease()->releaseSoon();
    });
    checkResult();
}

void MainScreenState::checkResult()
{
    [](QPointer<MainScreenState> self, AppServices *services) -> QCoro::Task<> {
        const KeyFiles keyFiles = services->keyFiles();
        const auto record = co_await keyFiles.checkAndGetInfo();
        if (!self)
            co_return;
        // Once the key is known it stays known, whatever a later read says.
        self->m_hasKey = self->m_hasKey || record.has_value();
        self->rebuild();
    }(this, m_services);
}

void MainScreenState::selectTab(int index)
{
    if (index < 0 || index >= tabCount)
        return;
    m_selectedIndex = index;
    rebuild();
}

void MainScreenState::openNoKeyLink() const
{
    if (m_services)
        m_services->launchURL(noKeyLink());
}

void MainScreenState::addKeyPageClosed()
{
    QTimer::singleShot(m_durations.returnDelay, this, [this]() {
        m_isLoading = false;
        m_hasKey = true;
        rebuild();
        // The add-key page (with the camera's frames and the scanner, if it was used) is gone.
        if (m_services)
            m_services->memoryRelease()->releaseSoon();
    });
}

void MainScreenState::rebuild()
{
    consoleLine(u"hasKey="_s + (m_hasKey ? u"true"_s : u"false"_s));
    if (view() == View::Tabbed)
        m_tabsCreated = true;
    emit rebuilt();
}

} // namespace korvel
