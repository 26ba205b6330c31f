#include "app_services.h"

#include "connection/core_operations.h"
#include "desktop/desktop_integration.h"
#include "platform/memory_release.h"
#include "vpn_page.h"

#include "korvel/engine/Console.h"
#include "korvel/tunnel/vpn_connection_detector.h"
#include "korvel/tunnel/zeltrun_method_channel.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {
QPointer<AppServices> registeredInstance;
} // namespace

AppServices::AppServices(engine::BinaryMessenger *messenger, QString siteOrigin, QObject *parent)
    : QObject(parent)
    , m_messenger(messenger)
    , m_siteOrigin(std::move(siteOrigin))
    , m_directories(messenger)
    , m_keyFiles([this]() { return m_directories.documentsDirectory(); })
    , m_linkLauncher(messenger)
    , m_dialogs(new MessageDialogs(&m_linkLauncher, m_siteOrigin, this))
    , m_memoryRelease(new MemoryRelease(this))
    , m_zeltrunPlatform(std::make_unique<tunnel::MethodChannelZeltrun>(messenger))
    , m_systemProxy(tunnel::createSystemProxy())
    , m_systemTunnel(tunnel::createSystemTunnel())
    , m_systemTunnelDns(u"8.8.8.8"_s)
    , m_hostLookup([](QString host) { return tunnel::lookUpHost(std::move(host), std::chrono::seconds(5)); })
    , m_vpnDetector(&tunnel::VpnConnectionDetector::isVpnActive)
    , m_coreOperations(std::make_shared<CoreOperations>())
{
}

AppServices::~AppServices() = default;

void AppServices::setZeltrunPlatform(std::unique_ptr<tunnel::ZeltrunPlatform> platform)
{
    m_zeltrunPlatform = std::move(platform);
}

void AppServices::setSystemProxy(std::unique_ptr<tunnel::SystemProxy> proxy)
{
    m_systemProxy = std::move(proxy);
}

void AppServices::setSystemTunnel(std::unique_ptr<tunnel::SystemTunnel> systemTunnel)
{
    m_systemTunnel = std::move(systemTunnel);
}

std::shared_ptr<tunnel::NetworkEvents> AppServices::networkEvents()
{
    if (!m_networkEvents)
        m_networkEvents = tunnel::createNetworkEvents();
    return m_networkEvents;
}

QCoro::Task<QList<QHostAddress>> AppServices::lookUpHost(QString host) const
{
    return m_hostLookup(std::move(host));
}

QCoro::Task<QString> AppServices::applicationSupportFolder() const
{
    try {
        co_return co_await m_directories.applicationSupportDirectory();
    } catch (const std::exception &error) {
        // The host's reason (a link or another user's folder in its place) is all the user can act on.
        consoleLine(QString::fromUtf8(error.what()));
        co_return QString();
    }
}

QCoro::Task<bool> AppServices::isVpnActive() const
{
    return m_vpnDetector();
}

int AppServices::runningCoreOperations() const
{
    return m_coreOperations->running();
}

VPNAppState *AppServices::connectionPage() const
{
    return m_connectionPage;
}

void AppServices::setConnectionPage(VPNAppState *page)
{
    if (m_connectionPage == page)
        return;
    m_connectionPage = page;
    if (page)
        connect(page, &QObject::destroyed, this, &AppServices::connectionPageChanged);
    emit connectionPageChanged();
}

DesktopIntegration *AppServices::desktop() const
{
    return m_desktop;
}

void AppServices::setDesktop(DesktopIntegration *desktop)
{
    if (m_desktop == desktop)
        return;
    m_desktop = desktop;
    if (desktop)
        connect(desktop, &QObject::destroyed, this, &AppServices::desktopChanged);
    emit desktopChanged();
}

void AppServices::finishStartup()
{
    if (m_startupFinished)
        return;
    m_startupFinished = true;
    emit startupFinishedChanged();
}

void AppServices::setInstance(AppServices *instance)
{
    registeredInstance = instance;
}

AppServices *AppServices::create(QQmlEngine *, QJSEngine *)
{
    Q_ASSERT_X(registeredInstance, "AppServices", "setInstance() must run before QML asks for AppServices");
    QJSEngine::setObjectOwnership(registeredInstance, QJSEngine::CppOwnership);
    return registeredInstance;
}

} // namespace korvel
