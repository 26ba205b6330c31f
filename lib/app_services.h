#pragma once

#include "dialogs/message_dialogs.h"
#include "help/launch_open.h"
#include "help/work_with_info_file.h"
#include "platform/standard_directories.h"

#include "korvel/engine/BinaryMessenger.h"
#include "korvel/tunnel/host_lookup.h"
#include "korvel/tunnel/latency_probe.h"
#include "korvel/tunnel/network/NetworkEvents.h"
#include "korvel/tunnel/proxy/SystemProxy.h"
#include "korvel/tunnel/system/SystemTunnel.h"
#include "korvel/tunnel/zeltrun_platform_interface.h"

#include <QCoroTask>

#include <QObject>
#include <QPointer>
#include <QQmlEngine>

#include <chrono>
#include <functional>
#include <memory>

namespace korvel {

class CoreOperations;
class DesktopIntegration;
class MemoryRelease;
class ServiceClient;
class VPNAppState;

// The services every page uses, built once by the entry point (or by a test) and handed to the page
// states through their `services` property. QML reaches the same instance as the AppServices singleton.
class AppServices : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(korvel::MessageDialogs *dialogs READ dialogs CONSTANT)
    Q_PROPERTY(QString siteOrigin READ siteOrigin CONSTANT)
    Q_PROPERTY(bool startupFinished READ startupFinished NOTIFY startupFinishedChanged)
public:
    AppServices(engine::BinaryMessenger *messenger, QString siteOrigin, QObject *parent = nullptr);
    ~AppServices() override;

    [[nodiscard]] engine::BinaryMessenger *messenger() const { return m_messenger; }
    [[nodiscard]] const StandardDirectories &directories() const { return m_directories; }
    [[nodiscard]] const KeyFiles &keyFiles() const { return m_keyFiles; }
    [[nodiscard]] const LinkLauncher &linkLauncher() const { return m_linkLauncher; }
    [[nodiscard]] MessageDialogs *dialogs() const { return m_dialogs; }
    [[nodiscard]] QString siteOrigin() const { return m_siteOrigin; }

    // The subscription service; set by whoever builds the services.
    [[nodiscard]] ServiceClient *serviceClient() const { return m_serviceClient; }
    void setServiceClient(ServiceClient *client) { m_serviceClient = client; }

    // The native side of tunnel control (the "zeltrun" channel unless a test puts another in).
    // Shared so a core stop still running when the services go can finish with them.
    [[nodiscard]] std::shared_ptr<tunnel::ZeltrunPlatform> zeltrunPlatform() const { return m_zeltrunPlatform; }
    void setZeltrunPlatform(std::unique_ptr<tunnel::ZeltrunPlatform> platform);
    // The system proxy backend of this platform; tests put in a stand-in before any page starts a core.
    [[nodiscard]] std::shared_ptr<tunnel::SystemProxy> systemProxy() const { return m_systemProxy; }
    void setSystemProxy(std::unique_ptr<tunnel::SystemProxy> proxy);
    // The whole-system mode's privileged side of this platform; tests put in a stand-in before any
    // page starts a core. Shared like the proxy backend.
    [[nodiscard]] std::shared_ptr<tunnel::SystemTunnel> systemTunnel() const { return m_systemTunnel; }
    void setSystemTunnel(std::unique_ptr<tunnel::SystemTunnel> systemTunnel);
    // The resolver every program's look-ups go to through the tunnel in the whole-system mode (the one
    // the core's own configuration names); tests put in one of their network.
    [[nodiscard]] QString systemTunnelDns() const { return m_systemTunnelDns; }
    void setSystemTunnelDns(const QString &address) { m_systemTunnelDns = address; }
    // Wake-ups and network changes (made on first use, so only a page that starts watches); tests
    // put in a stand-in first.
    [[nodiscard]] std::shared_ptr<tunnel::NetworkEvents> networkEvents();
    void setNetworkEvents(std::unique_ptr<tunnel::NetworkEvents> events) { m_networkEvents = std::move(events); }
    // The start-up recovery kept the kill switch's block of a run that ended uncleanly: the
    // connection page shows it and offers to switch on or off.
    [[nodiscard]] bool blockLeftAtStart() const { return m_blockLeftAtStart; }
    void setBlockLeftAtStart(bool kept) { m_blockLeftAtStart = kept; }
    // The start-up steps before any page (the window facility, the recovery after an unclean end) are
    // done: until then the interface shows only its splash, so nothing can connect before them.
    [[nodiscard]] bool startupFinished() const { return m_startupFinished; }
    void finishStartup();
    // Host names to addresses (the system resolver, bounded, unless a test puts in another).
    [[nodiscard]] QCoro::Task<QList<QHostAddress>> lookUpHost(QString host) const;
    void setHostLookup(tunnel::HostLookup lookup) { m_hostLookup = std::move(lookup); }
    // The application-support folder, where the core configuration goes; empty text when unknown.
    [[nodiscard]] QCoro::Task<QString> applicationSupportFolder() const;

    // Whether a VPN-like network interface is up (the interface scan unless a test puts in another answer).
    using VpnDetector = std::function<QCoro::Task<bool>()>;
    [[nodiscard]] QCoro::Task<bool> isVpnActive() const;
    void setVpnDetector(VpnDetector detector) { m_vpnDetector = std::move(detector); }

    // The connection page's state while it lives: what the tray and the start-up options watch and
    // drive. The page puts itself here when it starts.
    [[nodiscard]] VPNAppState *connectionPage() const;
    void setConnectionPage(VPNAppState *page);

    // How the servers' latency is measured: the real TLS probe unless a test puts in another connect
    // step or clock (before the connection page starts).
    struct LatencyProbeParts
    {
        tunnel::LatencyProbe::Connect connect;
        tunnel::LatencyProbe::Clock clock = tunnel::LatencyProbe::steadyClock();
    };
    [[nodiscard]] const LatencyProbeParts &latencyProbe() const { return m_latencyProbe; }
    void setLatencyProbe(LatencyProbeParts parts) { m_latencyProbe = std::move(parts); }

    // The core starts and stops still running, of every connection page (also of pages already gone):
    // the engine, and each test, waits for none before it ends.
    [[nodiscard]] std::shared_ptr<CoreOperations> coreOperations() const { return m_coreOperations; }
    void setCoreOperations(std::shared_ptr<CoreOperations> operations) { m_coreOperations = std::move(operations); }
    [[nodiscard]] int runningCoreOperations() const;
    // How long the server may stay out of reach after a wake-up or a network change (20 s unless a
    // test puts in another, read at each check).
    [[nodiscard]] std::chrono::milliseconds reachBound() const { return m_reachBound; }
    void setReachBound(std::chrono::milliseconds bound) { m_reachBound = bound; }
    // The period of the connection page's key check (60 s unless a test puts in another before the
    // page gets the services).
    [[nodiscard]] std::chrono::milliseconds keyCheckPeriod() const { return m_keyCheckPeriod; }
    void setKeyCheckPeriod(std::chrono::milliseconds period) { m_keyCheckPeriod = period; }

    // The client's life on the desktop (settings, tray) once it is set up; the options page works
    // through it.
    [[nodiscard]] DesktopIntegration *desktop() const;
    void setDesktop(DesktopIntegration *desktop);

    // Gives the allocator's free memory back a moment after a burst of work (see MemoryRelease).
    [[nodiscard]] MemoryRelease *memoryRelease() const { return m_memoryRelease; }

    // Opens a link without waiting (the about page's buttons, the welcome screen).
    Q_INVOKABLE void launchURL(const QString &link) const { m_linkLauncher.startLaunchURL(link); }

    // The QML singleton hands out the instance registered here; it stays owned by C++.
    static void setInstance(AppServices *instance);
    static AppServices *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

signals:
    void connectionPageChanged();
    void desktopChanged();
    void startupFinishedChanged();

private:
    engine::BinaryMessenger *m_messenger;
    QString m_siteOrigin;
    StandardDirectories m_directories;
    KeyFiles m_keyFiles;
    LinkLauncher m_linkLauncher;
    MessageDialogs *m_dialogs;
    MemoryRelease *m_memoryRelease;
    ServiceClient *m_serviceClient = nullptr;
    std::shared_ptr<tunnel::ZeltrunPlatform> m_zeltrunPlatform;
    std::shared_ptr<tunnel::SystemProxy> m_systemProxy;
    std::shared_ptr<tunnel::SystemTunnel> m_systemTunnel;
    QString m_systemTunnelDns;
    bool m_blockLeftAtStart = false;
    bool m_startupFinished = false;
    std::shared_ptr<tunnel::NetworkEvents> m_networkEvents;
    tunnel::HostLookup m_hostLookup;
    VpnDetector m_vpnDetector;
    QPointer<VPNAppState> m_connectionPage;
    QPointer<DesktopIntegration> m_desktop;
    LatencyProbeParts m_latencyProbe{tunnel::LatencyProbe::tlsConnect()};
    std::shared_ptr<CoreOperations> m_coreOperations;
    std::chrono::milliseconds m_reachBound{20000};
    std::chrono::milliseconds m_keyCheckPeriod{60000};
};

} // namespace korvel
