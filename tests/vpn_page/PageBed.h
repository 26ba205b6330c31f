#pragma once

// One connection page with everything it talks to, for the page's tests: real key files, the real
// service client against the fake HTTPS service, a recording system proxy and privileged side, and
// the core controller on whatever core folder the test hands in.
#include "LoopbackProbe.h"
#include "CoreFixture.h"
#include "FakeService.h"
#include "RecordingSystemTunnel.h"
#include "TestCa.h"

#include "app_services.h"
#include "desktop/app_settings.h"
#include "desktop/server_memory.h"
#include "desktop/tray_controller.h"
#include "services/serverce.h"
#include "vpn_page.h"

#include <korvel/tunnel/convert_mobile_to_desktop.h>
#include <korvel/tunnel/host_lookup.h>
#include <korvel/tunnel/proxy_marker.h>

#include <korvel/engine/BinaryMessenger.h>
#include <korvel/engine/Channels.h>
#include <korvel/engine/MethodChannel.h>

#include <QCoroTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace korvel::testing {

using namespace Qt::StringLiterals;
using namespace korvel;

const QString kEmail = u"user@example.com"_s;
const QString kKey = u"key-123"_s;

// The system proxy as a list of what was asked of it.
class RecordingProxy : public tunnel::SystemProxy
{
public:
    QStringList calls;
    [[nodiscard]] bool isOn() const { return !calls.isEmpty() && calls.last().startsWith(u"on"_s); }

protected:
    QCoro::Task<> applyOn(QString host, quint16 port) override
    {
        calls.append(u"on %1:%2"_s.arg(host).arg(port));
        co_return;
    }
    QCoro::Task<> applyOff() override
    {
        calls.append(u"off"_s);
        co_return;
    }
};

inline QVariantMap server(const QString &address, const QString &location)
{
    return {{u"url_address"_s, address}, {u"location"_s, location}};
}

// The resolver every program's look-ups go to in the whole-system mode, as the page is told it.
const QString kTunnelDns = u"192.0.2.53"_s;
// Server names the tests' resolver knows.
const QString kNamedServer = u"vpn.korvel.test"_s;
const QString kOtherNamedServer = u"other.korvel.test"_s;

// What the kill switch's block is called on the page, in the tray and in the notification.
const QString kBlocked = u"Интернет заблокирован: VPN отключился"_s;

// A server check that never gets an answer (the server out of reach after a network change).
inline tunnel::LatencyProbe::Connect unansweredConnect()
{
    return [](const tunnel::ProbeEndpoint &, std::function<void(bool)> done) {
        auto attempt = std::make_unique<QObject>();
        QTimer::singleShot(10, attempt.get(), [done] { done(false); });
        return attempt;
    };
}

inline std::optional<tunnel::ProxyMarkerRecord> markerIn(const QString &folder)
{
    return tunnel::ProxyMarker(folder).read();
}

inline QCoro::Task<QList<QHostAddress>> answerFrom(QHash<QString, QList<QHostAddress>> names, QString host)
{
    if (const QHostAddress literal(host); !literal.isNull())
        co_return QList<QHostAddress>{literal};
    co_return names.value(host);
}

// The recording stand-in for the privileged side, also noting what held at each up() and down(),
// and able to keep up() waiting (a consent dialog still open).
class WatchedSystemTunnel : public RecordingSystemTunnel
{
public:
    using RecordingSystemTunnel::RecordingSystemTunnel;
    std::function<QString()> observe;
    QStringList observed;
    bool holdUp = false;
    // Asks for consent until one up() has gone through (as a helper not yet started does).
    bool asksConsent = false;

    [[nodiscard]] bool needsConsent() const override { return asksConsent; }
    QCoro::Task<> up(tunnel::SystemTunnelRequest request) override
    {
        observed << u"up: "_s + (observe ? observe() : QString());
        // Bounded: a test that forgets to release it fails instead of hanging.
        for (int i = 0; holdUp && i < 2000; ++i)
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        co_await RecordingSystemTunnel::up(std::move(request));
        asksConsent = false;
    }
    QCoro::Task<> down() override
    {
        observed << u"down: "_s + (observe ? observe() : QString());
        co_await RecordingSystemTunnel::down();
    }
};

// One connection page with everything it talks to.
struct PageBed
{
    QTemporaryDir dir;
    engine::BinaryMessenger messenger;
    std::unique_ptr<AppServices> services;
    RecordingProxy *proxy = nullptr;
    FakeZeltrunPlatform *platform = nullptr;
    WatchedSystemTunnel *systemTunnel = nullptr;
    std::unique_ptr<FakeService> service;
    std::unique_ptr<VPNAppState> state;
    std::unique_ptr<QSignalSpy> dialogs;

    PageBed(const TestCa &ca, const QString &coreFolder)
    {
        QDir().mkpath(documents());
        const engine::MethodChannel directories(&messenger, channels::standardDirectories);
        const QString docs = documents();
        const QString support = dir.filePath(u"support"_s);
        directories.setMethodCallHandler([docs, support](const engine::MethodCall &call, const engine::MethodResult &result) {
            result.success(call.method == u"getApplicationDocumentsDirectory"_s ? docs : support);
        });
        services = std::make_unique<AppServices>(&messenger, u"https://site.example"_s);
        auto recording = std::make_unique<RecordingProxy>();
        proxy = recording.get();
        services->setSystemProxy(std::move(recording));
        auto fakePlatform = std::make_unique<FakeZeltrunPlatform>(coreFolder);
        platform = fakePlatform.get();
        services->setZeltrunPlatform(std::move(fakePlatform));
        services->setVpnDetector([]() -> QCoro::Task<bool> { co_return false; });
        auto watched = std::make_unique<WatchedSystemTunnel>();
        systemTunnel = watched.get();
        services->setSystemTunnel(std::move(watched));
        services->setSystemTunnelDns(kTunnelDns);
        const QHash<QString, QList<QHostAddress>> names{
            {kNamedServer, {QHostAddress(u"127.0.0.1"_s)}},
            {kOtherNamedServer, {QHostAddress(u"198.51.100.7"_s), QHostAddress(u"2001:db8::7"_s)}}};
        services->setHostLookup([names](QString host) { return answerFrom(names, std::move(host)); });
        services->setLatencyProbe({loopbackOnlyConnect()});

        service = std::make_unique<FakeService>(ca.serverConfiguration());
        service->listen();
        services->setServiceClient(new ServiceClient(service->origin(), ca.clientConfiguration(), services.get()));
        dialogs = std::make_unique<QSignalSpy>(services->dialogs(), &MessageDialogs::dialogRequested);

        state = std::make_unique<VPNAppState>();
        state->setServices(services.get());
    }

    ~PageBed()
    {
        // Leave no core behind for the next test.
        if (state && state->core())
            runToCompletion(state->core()->stopV2Ray());
        state.reset();
        (void)QTest::qWaitFor([this] { return services->runningCoreOperations() == 0; }, 15000);
    }

    [[nodiscard]] QString documents() const { return dir.filePath(u"Documents"_s); }
    void writeKeyFile(const QString &name, const QByteArray &content) const
    {
        QFile file(QDir(documents()).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    [[nodiscard]] QStringList dialogMessages() const
    {
        QStringList messages;
        for (const auto &arguments : *dialogs)
            messages.append(arguments.at(1).toString());
        return messages;
    }
    [[nodiscard]] int subscribeRequests() const
    {
        int count = 0;
        for (const auto &request : service->requests())
            count += request.endpoint == FakeRequest::Endpoint::Subscribe ? 1 : 0;
        return count;
    }
    [[nodiscard]] bool coreRunning() const { return state->core() && state->core()->isCoreRunning(); }
    [[nodiscard]] QByteArray configBytes() const
    {
        QFile file(state->core() ? state->core()->configFilePath() : QString());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    [[nodiscard]] QString supportFolder() const { return dir.filePath(u"support"_s); }
    // What the stand-in notes at each call of the privileged side.
    void observeAtSystemTunnelCalls()
    {
        systemTunnel->observe = [this] {
            return u"core %1, socks %2, proxy %3, %4"_s.arg(coreRunning() ? u"running"_s : u"gone"_s,
                                                            isPortOpen(kSocksPort) ? u"open"_s : u"closed"_s,
                                                            proxy->isOn() ? u"on"_s : u"off"_s, state->statusText());
        };
    }
};

// A page with a stored key and link, one reply for each, started and showing its servers.
inline std::unique_ptr<PageBed> startPage(std::unique_ptr<PageBed> bed, const QString &accessLink,
                                          const QVariantList &servers, bool blockLeftAtStart = false)
{
    bed->services->setBlockLeftAtStart(blockLeftAtStart);
    bed->writeKeyFile(u"token.txt"_s, kKey.toUtf8());
    bed->writeKeyFile(u"info.txt"_s, accessLink.toUtf8());
    bed->service->setKeyReply(kKey, FakeReply::accepted(accessLink));
    bed->service->setEmailReply(kEmail, FakeReply::serverList(servers, u"2030-01-31"_s));
    bed->state->initState();
    if (!QTest::qWaitFor([&] { return bed->state->hasServers(); }, 15000))
        return nullptr;
    return bed;
}

} // namespace korvel::testing
