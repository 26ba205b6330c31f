// The connection page's state on its own: real key files, the real service client against the fake
// HTTPS service, the real core controller running the v2ray adapter on port 10807, and a recording
// system proxy backend in place of the desktop's settings.
#include "LoopbackProbe.h"
#include "PageBed.h"
#include "CoreFixture.h"
#include "FakeService.h"
#include "RecordingSystemTunnel.h"
#include "TestCa.h"

#include "app_services.h"
#include "desktop/app_settings.h"
#include "desktop/options_state.h"
#include "desktop/server_memory.h"
#include "desktop/tray_controller.h"
#include "services/serverce.h"
#include "vpn_page.h"

#include <korvel/tunnel/convert_mobile_to_desktop.h>
#include <korvel/tunnel/host_lookup.h>
#include <korvel/tunnel/linux/HelperSystemTunnel.h>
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

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;


class TestVpnPageState : public QObject
{
    Q_OBJECT

    QTemporaryDir m_caDir;
    // Empty until initTestCase() has run, because making the CA can fail and a constructor could
    // not report that as a test result.
    std::optional<TestCa> m_ca;
    std::unique_ptr<CoreTestBed> m_core;

    // A page that has not been started. Tests use it directly when a reply, a detector or a file
    // has to be in place before initState(), or when they call a single operation without any
    // start.
    std::unique_ptr<PageBed> makeBed()
    {
        return std::make_unique<PageBed>(*m_ca, m_core->coreFolder());
    }

    // A page with a stored key and link, one reply for each, started and showing its servers.
    std::unique_ptr<PageBed> startedBed(const QVariantList &servers = {server(u"127.0.0.1"_s, u"Локальный"_s)},
                                        bool blockLeftAtStart = false)
    {
        return startPage(makeBed(), m_core->accessLink(), servers, blockLeftAtStart);
    }

    // A started page switched on to its first server: shown as connected, core serving, proxy on it
    // (and in the whole-system mode the stand-in privileged side up).
    std::unique_ptr<PageBed> connectedBed(bool wholeSystem = false, bool killSwitch = false)
    {
        auto bed = startedBed();
        if (!bed)
            return nullptr;
        // Both options are set while the page is off, so that the first request to the privileged
        // side already carries them and no second switch-on follows.
        bed->state->setWholeSystem(wholeSystem);
        bed->state->setKillSwitch(killSwitch);
        // Has to come before the switch: without a chosen server the start ends in the dialog
        // "Сначала выберите сервер.".
        bed->state->changeServer(u"127.0.0.1"_s);
        bed->state->toggleVPN();
        // All the conditions must hold in the same moment. The last one cuts both ways: in the
        // whole-system mode the privileged side has to be up, in the proxy mode it must not be.
        const bool on = QTest::qWaitFor([&] {
            return bed->state->statusText() == u"ПОДКЛЮЧЕНО"_s && bed->proxy->isOn() && bed->coreRunning()
                && bed->systemTunnel->isUp() == wholeSystem;
        }, 15000);
        // The conditional expression rules out the implicit move of a returned local, so std::move
        // is spelled out. On a timeout bed is destroyed here, which also stops a core that came up
        // halfway.
        return on ? std::move(bed) : nullptr;
    }

private slots:
    // A failure or a skip in this function keeps Qt Test from running the test functions after it.
    // A missing CA counts as a failure, a core that cannot be set up on this machine as a skip
    // with its reason.
    void initTestCase()
    {
        m_ca = TestCa::createBlocking(m_caDir.path());
        QVERIFY2(m_ca, "openssl could not make the test CA");
        m_core = std::make_unique<CoreTestBed>();
        QString error;
        if (!m_core->setUp(&error))
            QSKIP(qPrintable(error));
    }

    // Switching on and off with the real core: the texts in order, the core and the proxy.
    void toggleOnAndOff()
    {
        auto bed = startedBed();
        QVERIFY(bed);
        bed->state->changeServer(u"127.0.0.1"_s);
        // The selection is awaited because the server change may finish after changeServer() has
        // returned.
        QTRY_VERIFY(bed->state->hasSelectedServer());
        QStringList texts;
        // The page may announce a rebuild without a new text, so repeats in a row are dropped.
        // What remains is the sequence of texts the user could have seen.
        connect(bed->state.get(), &VPNAppState::rebuilt, bed->state.get(), [&] {
            if (texts.isEmpty() || texts.last() != bed->state->statusText())
                texts.append(bed->state->statusText());
        });

        bed->state->toggleVPN();
        // The switch itself moves at once, in both directions; the text follows the work behind
        // it. That is why isConnected() is checked right away and the final text is waited for.
        QVERIFY(bed->state->isConnected());
        QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНИЕ..."_s);
        // Shown as connected only once the core serves and the proxy points at it.
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(bed->proxy->isOn());
        QVERIFY(bed->coreRunning());
        QCOMPARE(bed->proxy->calls.last(), u"on 127.0.0.1:10807"_s);
        // Noted while the core runs, so that the test can ask the system later whether this very
        // process has ended.
        const qint64 pid = bed->state->core()->corePid();

        bed->state->toggleVPN();
        QVERIFY(!bed->state->isConnected());
        QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНИЕ..."_s);
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(!bed->proxy->isOn());
        QVERIFY(!isProcessAlive(pid));
        // Switching off shows "ПОДКЛЮЧЕНИЕ..." as its text in between too, hence the same text
        // twice. The list also proves that "ПОДКЛЮЧЕНО" did not come back during the switch-off.
        QCOMPARE(texts, (QStringList{u"ПОДКЛЮЧЕНИЕ..."_s, u"ПОДКЛЮЧЕНО"_s, u"ПОДКЛЮЧЕНИЕ..."_s, u"НЕ ПОДКЛЮЧЕНО"_s}));
        QVERIFY(bed->dialogMessages().isEmpty());
    }

    // The key is checked while the core starts (and, in the whole-system mode, while the privileged
    // side is asked): the core listens before the key's answer, but nothing points at it until the key
    // is found active; a key found inactive stops it and the interception before either is used.
    void keyCheckedBesideTheCoreStart_data()
    {
        QTest::addColumn<bool>("wholeSystem");
        QTest::addColumn<bool>("active");
        QTest::newRow("proxy mode, key active") << false << true;
        QTest::newRow("proxy mode, key inactive") << false << false;
        QTest::newRow("whole system, key active") << true << true;
        QTest::newRow("whole system, key inactive") << true << false;
    }
    void keyCheckedBesideTheCoreStart()
    {
        QFETCH(bool, wholeSystem);
        QFETCH(bool, active);
        auto bed = startedBed();
        QVERIFY(bed);
        bed->state->setWholeSystem(wholeSystem);
        bed->observeAtSystemTunnelCalls();
        // Far longer than the core takes to listen, so the answer is still out when it does.
        const FakeReply answer = active ? FakeReply::accepted(m_core->accessLink())
                                        : FakeReply::detail(u"token key not found"_s);
        bed->service->setKeyReply(kKey, answer.withDelay(4s));
        bed->state->changeServer(u"127.0.0.1"_s);
        QTRY_VERIFY(bed->state->hasSelectedServer());
        QStringList texts{bed->state->statusText()};
        connect(bed->state.get(), &VPNAppState::rebuilt, bed->state.get(), [&] {
            if (texts.last() != bed->state->statusText())
                texts.append(bed->state->statusText());
        });

        bed->state->toggleVPN();
        QTRY_VERIFY_WITH_TIMEOUT(bed->coreRunning() && isPortOpen(kSocksPort), 3000);
        // Sent at the press; on a loaded machine it may reach the service after the core listens.
        QTRY_COMPARE_WITH_TIMEOUT(bed->subscribeRequests(), 1, 3000);
        QTest::qWait(200);
        QCOMPARE(bed->proxy->calls, QStringList());
        QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНИЕ..."_s);
        if (wholeSystem) {
            QCOMPARE(bed->systemTunnel->observed.size(), 1);
            QVERIFY(bed->systemTunnel->observed.first().endsWith(u"proxy off, ПОДКЛЮЧЕНИЕ..."_s));
        }

        const QString settled = active ? u"ПОДКЛЮЧЕНО"_s : u"НЕ ПОДКЛЮЧЕНО"_s;
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), settled, 15000);
        QCOMPARE(texts, (QStringList{u"НЕ ПОДКЛЮЧЕНО"_s, u"ПОДКЛЮЧЕНИЕ..."_s, settled}));
        QVERIFY(bed->state->isConnected());
        QCOMPARE(bed->coreRunning(), active);
        QCOMPARE(bed->proxy->calls, active ? QStringList{u"on 127.0.0.1:10807"_s} : QStringList{u"off"_s});
        QCOMPARE(bed->systemTunnel->isUp(), wholeSystem && active);
        if (wholeSystem && !active)
            QCOMPARE(bed->systemTunnel->observed.last(), u"down: core running, socks open, proxy off, ПОДКЛЮЧЕНИЕ..."_s);
        QCOMPARE(bed->dialogMessages(), active ? QStringList() : QStringList{u"Ваш ключ не активен"_s});
        QCOMPARE(bed->subscribeRequests(), 1);
    }

    // Switched off while the key is still being checked: the core that started beside the check stops
    // at once, without waiting for the answer, and nothing ever pointed at it.
    void switchedOffWhileTheKeyIsChecked()
    {
        auto bed = startedBed();
        QVERIFY(bed);
        bed->service->setKeyReply(kKey, FakeReply::accepted(m_core->accessLink()).withDelay(6s));
        bed->state->changeServer(u"127.0.0.1"_s);
        QTRY_VERIFY(bed->state->hasSelectedServer());
        bed->state->toggleVPN();
        QTRY_VERIFY_WITH_TIMEOUT(bed->coreRunning() && isPortOpen(kSocksPort), 3000);

        bed->state->toggleVPN();
        QTRY_VERIFY_WITH_TIMEOUT(bed->state->statusText() == u"НЕ ПОДКЛЮЧЕНО"_s && !bed->coreRunning(), 3000);
        QVERIFY(!bed->state->isConnected());
        QCOMPARE(bed->proxy->calls, QStringList{u"off"_s});
        QVERIFY(bed->dialogMessages().isEmpty());
    }

    void serverChangeSelectsFirstMatchAndReconnectsWhileOn()
    {
        // The first two records share an address but not a label, so the label shows which record
        // was taken.
        const QVariantList servers{server(u"127.0.0.1"_s, u"Первый"_s), server(u"127.0.0.1"_s, u"Дубль"_s),
                                   server(u"localhost"_s, u"Второй"_s)};
        auto bed = startedBed(servers);
        QVERIFY(bed);

        // Switched off: only the selection changes; duplicates select the first record.
        bed->state->chooseServerAt(1);
        QTRY_VERIFY(bed->state->hasSelectedServer());
        QCOMPARE(bed->state->selectedServer().value(u"location"_s).toString(), u"Первый"_s);
        QCOMPARE(bed->state->selectedIndex(), 0);
        QCOMPARE(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        QVERIFY(bed->proxy->calls.isEmpty());

        bed->state->toggleVPN();
        QTRY_VERIFY_WITH_TIMEOUT(bed->proxy->isOn(), 15000);
        // Kept to show later that the reconnect ended this process and did not merely rewrite the
        // file under a running core.
        const qint64 firstCore = bed->state->core()->corePid();
        QFile config(bed->state->core()->configFilePath());
        QVERIFY(config.open(QIODevice::ReadOnly));
        QVERIFY(config.readAll().contains("\"address\":\"127.0.0.1\""));
        // Closed so that the second open() below reads the configuration written for the new
        // server from its start.
        config.close();

        // Switched on: the same entry again reconnects; another entry reconnects to it.
        bed->proxy->calls.clear();
        bed->state->changeServer(u"localhost"_s);
        // The list was cleared just before, so exactly one "off" followed by one "on" is one
        // complete reconnect. A second reconnect would make the list longer.
        QTRY_COMPARE_WITH_TIMEOUT(bed->proxy->calls, (QStringList{u"off"_s, u"on 127.0.0.1:10807"_s}), 15000);
        QVERIFY(bed->state->isConnected());
        QTRY_COMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s);
        QVERIFY(!isProcessAlive(firstCore));
        QVERIFY(config.open(QIODevice::ReadOnly));
        QVERIFY(config.readAll().contains("\"address\":\"localhost\""));
        QCOMPARE(bed->state->selectedIndex(), 2);

        bed->proxy->calls.clear();
        // The entry chosen is the one already in use. While the switch is on this still counts as
        // a change and reconnects.
        bed->state->chooseServerAt(2);
        QTRY_COMPARE_WITH_TIMEOUT(bed->proxy->calls, (QStringList{u"off"_s, u"on 127.0.0.1:10807"_s}), 15000);
        QVERIFY(bed->coreRunning());
    }

    // The server chosen in an earlier run comes back at start; only "Подключаться при запуске" starts
    // a tunnel, also when a VPN interface found at start shows the switch on.
    void rememberedServerAtStart_data()
    {
        // The detector alone decides what the switch shows when the option is off; with the option
        // on, a tunnel is started in both cases. No row expects a key check or a core without the
        // option.
        QTest::addColumn<bool>("detected");
        QTest::addColumn<bool>("connectAtStart");
        QTest::addColumn<bool>("shownOn");
        QTest::addColumn<bool>("tunnel"); // a core of ours serves and the proxy points at it
        QTest::newRow("detected, off") << true << false << true << false;
        QTest::newRow("detected, on") << true << true << true << true;
        QTest::newRow("not detected, off") << false << false << false << false;
        QTest::newRow("not detected, on") << false << true << true << true;
    }
    void rememberedServerAtStart()
    {
        QFETCH(bool, detected);
        QFETCH(bool, connectAtStart);
        QFETCH(bool, shownOn);
        QFETCH(bool, tunnel);
        auto bed = makeBed();
        bed->writeKeyFile(u"token.txt"_s, kKey.toUtf8());
        bed->writeKeyFile(u"info.txt"_s, m_core->accessLink().toUtf8());
        bed->service->setKeyReply(kKey, FakeReply::accepted(m_core->accessLink()));
        bed->service->setEmailReply(kEmail, FakeReply::serverList({server(u"127.0.0.1"_s, u"Первый"_s),
                                                                   server(u"localhost"_s, u"Второй"_s)},
                                                                  u"2030-01-31"_s));
        bed->services->setVpnDetector([detected]() -> QCoro::Task<bool> { co_return detected; });
        const QString settingsFolder = bed->dir.filePath(u"settings"_s);
        QVERIFY(QDir().mkpath(settingsFolder));
        QFile file(QDir(settingsFolder).filePath(QString::fromLatin1(AppSettings::fileName)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is written in the program's own format with two values set and the rest left at
        // their defaults, and is then loaded as at a real start.
        file.write(AppSettings::serialize({.connectAtStart = connectAtStart, .lastServer = u"localhost"_s}));
        file.close();
        AppSettings settings;
        settings.load(settingsFolder);
        ServerMemory memory(&settings);
        // Watching starts before initState(), so the memory is already listening when the server
        // list arrives and can pick the remembered address from it.
        memory.watch(bed->state.get());

        bed->state->initState();
        QTRY_VERIFY_WITH_TIMEOUT(bed->state->hasSelectedServer(), 15000);
        // "localhost" is the second record, so a page that simply took the first entry would show
        // "Первый" and fail here.
        QCOMPARE(bed->state->selectedServer().value(u"location"_s).toString(), u"Второй"_s);
        if (tunnel) {
            QTRY_VERIFY_WITH_TIMEOUT(bed->coreRunning() && bed->proxy->isOn()
                                         && bed->state->statusText() == u"ПОДКЛЮЧЕНО"_s,
                                     15000);
            QFile config(bed->state->core()->configFilePath());
            QVERIFY(config.open(QIODevice::ReadOnly));
            QVERIFY(config.readAll().contains("\"address\":\"localhost\""));
        } else {
            // Long enough for a start that went through the server change to have asked for its core.
            QTest::qWait(1000);
            // No core asked for, no proxy call and no key check together show that the server was
            // selected without going through a connect. The text then follows the detector alone.
            QCOMPARE(bed->platform->callCount(), 0);
            QVERIFY(!bed->coreRunning());
            QCOMPARE(bed->proxy->calls, QStringList());
            QCOMPARE(bed->subscribeRequests(), 0);
            QCOMPARE(bed->state->statusText(), shownOn ? u"ПОДКЛЮЧЕНО"_s : u"НЕ ПОДКЛЮЧЕНО"_s);
        }
        QCOMPARE(bed->state->isConnected(), shownOn);
        QVERIFY(bed->dialogMessages().isEmpty());
        memory.watch(nullptr);
    }

    void addKeyRefreshShowsNotConnectedAndKeepsTheTunnel()
    {
        auto bed = connectedBed();
        QVERIFY(bed);
        // A new date and a new label make it visible that the list was really loaded again and not
        // kept from the start.
        bed->service->setEmailReply(kEmail, FakeReply::serverList({server(u"127.0.0.1"_s, u"Новый"_s)}, u"2032-02-02"_s));
        bed->state->addKeyPageClosed();
        // This text is not the "НЕ ПОДКЛЮЧЕНО" of a switch-off. It changes the display alone: the
        // switch, the core and the proxy stay as they were, so the text cannot be taken as a sign
        // that the tunnel is down.
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"Не подключен"_s, 15000);
        QCOMPARE(bed->state->endDate(), u"2032-02-02"_s); // the refresh came first
        QVERIFY(bed->state->isConnected());
        QVERIFY(bed->coreRunning());
        QVERIFY(bed->proxy->isOn());
    }

    void detachStopsTheTunnel_data()
    {
        QTest::addColumn<bool>("throughChannel");
        QTest::newRow("lifecycle message") << true;
        QTest::newRow("observer hook") << false;
    }
    // Both ways into the same reaction are tried: the message on the lifecycle channel and a
    // direct call of the observer method.
    void detachStopsTheTunnel()
    {
        QFETCH(bool, throughChannel);
        auto bed = connectedBed();
        QVERIFY(bed);

        // Other states are ignored.
        bed->messenger.send(channels::lifecycle, "AppLifecycleState.paused");
        bed->state->didChangeAppLifecycleState(u"AppLifecycleState.inactive"_s);
        // A stop would run in the background, so a short wait gives a wrong reaction time to show
        // before the proxy is checked.
        QTest::qWait(100);
        QVERIFY(bed->proxy->isOn());

        if (throughChannel)
            bed->messenger.send(channels::lifecycle, "AppLifecycleState.detached");
        else
            bed->state->didChangeAppLifecycleState(u"AppLifecycleState.detached"_s);
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(!bed->proxy->isOn());
        QVERIFY(!bed->coreRunning());
        QVERIFY(bed->state->isConnected()); // the switch is not touched
    }

    void disposeStopsTimerHandlersAndTunnel()
    {
        auto bed = connectedBed();
        QVERIFY(bed);
        QVERIFY(bed->messenger.hasHandler(channels::lifecycle));
        QVERIFY(bed->messenger.hasHandler(channels::shutdown));

        // The timer and both handlers are gone when dispose() returns, which is why they are
        // checked at once. The proxy and the core are taken down after it, which is why they are
        // waited for.
        bed->state->dispose();
        QVERIFY(!bed->state->keyCheckActive());
        QVERIFY(!bed->messenger.hasHandler(channels::lifecycle));
        QVERIFY(!bed->messenger.hasHandler(channels::shutdown));
        QTRY_VERIFY_WITH_TIMEOUT(!bed->proxy->isOn(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!bed->coreRunning(), 15000);
        // A state destroyed right after disposal leaves nothing running behind.
        bed->state.reset();
    }

    void shutdownAnswersOnceTheTunnelIsDown()
    {
        auto bed = connectedBed();
        QVERIFY(bed);
        const qint64 pid = bed->state->core()->corePid();
        // The callback only fills flags. A QVERIFY inside it would return from the lambda and let
        // the test go on.
        bool answered = false;
        bool proxyOffWhenAnswered = false;
        // The answer means that the process may end now, so proxy and core are looked at in the
        // very moment it arrives. Looking after the wait would also accept an answer given too
        // early.
        bed->messenger.send(channels::shutdown, QByteArray(), [&](const std::optional<QByteArray> &reply) {
            answered = reply.has_value();
            proxyOffWhenAnswered = !bed->proxy->isOn() && !isProcessAlive(pid);
        });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 15000);
        QVERIFY(proxyOffWhenAnswered);
    }

    // Mend: a start that fails is not shown as connected.
    void failedCoreStartSwitchesOff()
    {
        auto bed = startedBed();
        QVERIFY(bed);
        QTemporaryDir brokenCore;
        // Stands in for the core with a script that writes one line to stderr and exits with code
        // 3, so the launch itself works and the failure comes from the process ending.
        QVERIFY(!writeXrayAdapter(brokenCore.path(), u"echo 'no tunnel today' >&2; exit 3"_s).isEmpty());
        bed->services->setZeltrunPlatform(std::make_unique<FakeZeltrunPlatform>(brokenCore.path()));
        // The controller keeps the platform it was made with: make a new state on the new platform.
        bed->state = std::make_unique<VPNAppState>();
        bed->state->setServices(bed->services.get());
        // The new state has loaded nothing yet, so it goes through its own start, and the servers
        // are waited for once more.
        bed->state->initState();
        QTRY_VERIFY_WITH_TIMEOUT(bed->state->hasServers(), 15000);
        bed->state->changeServer(u"127.0.0.1"_s);
        QStringList texts;
        // Every text is recorded, because a "ПОДКЛЮЧЕНО" shown for a moment before the failure
        // would be missed by looking at the final text alone.
        connect(bed->state.get(), &VPNAppState::rebuilt, bed->state.get(), [&] { texts.append(bed->state->statusText()); });
        bed->state->toggleVPN();
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->isConnected(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(bed->dialogMessages(), QStringList{u"Не удалось включить VPN. Попробуйте ещё раз."_s}, 15000);
        QCOMPARE(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        QVERIFY2(!texts.contains(u"ПОДКЛЮЧЕНО"_s), qPrintable(texts.join(u", "_s)));
        QVERIFY(!bed->proxy->isOn());
        QVERIFY(!bed->coreRunning());
    }

    // Mend: a core that ends by itself switches the page off.
    void unexpectedCoreExitSwitchesOff()
    {
        auto bed = connectedBed();
        QVERIFY(bed);
        ::kill(pid_t(bed->state->core()->corePid()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->isConnected(), 15000);
        QCOMPARE(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        QVERIFY(!bed->proxy->isOn());
        // A core that ends by itself does not open a dialog; the page just goes to off and the
        // proxy is withdrawn, so that programs are not sent to a port nobody serves.
        QVERIFY(bed->dialogMessages().isEmpty());
    }

    // Mend: a connect still waiting for its key check, superseded, leaves nothing: the core begun
    // beside the check stops and its answer starts nothing again.
    void pendingConnectIsDropped_data()
    {
        QTest::addColumn<bool>("byServerChange");
        QTest::newRow("switched off") << false;
        QTest::newRow("another server chosen") << true;
    }
    void pendingConnectIsDropped()
    {
        QFETCH(bool, byServerChange);
        auto bed = startedBed({server(u"127.0.0.1"_s, u"A"_s), server(u"localhost"_s, u"B"_s)});
        QVERIFY(bed);
        bed->state->changeServer(u"127.0.0.1"_s);
        bed->service->setKeyReply(kKey, FakeReply::accepted(m_core->accessLink()).withDelay(800ms));
        bed->state->toggleVPN();
        QTRY_COMPARE_WITH_TIMEOUT(bed->subscribeRequests(), 1, 15000);
        if (byServerChange) {
            bed->service->setKeyReply(kKey, FakeReply::accepted(m_core->accessLink()));
            bed->state->changeServer(u"localhost"_s);
            // The new connect runs with the new server; the stale one must not start a second time.
            QTRY_VERIFY_WITH_TIMEOUT(bed->proxy->isOn(), 15000);
            QTest::qWait(1200);
            // The stale start (begun beside its key check) and the new one.
            QCOMPARE(bed->platform->callCount(), 2);
            QCOMPARE(bed->proxy->calls.count(u"on 127.0.0.1:10807"_s), 1);
            QVERIFY(bed->coreRunning());
        } else {
            bed->state->toggleVPN();
            QTest::qWait(1200); // the delayed key reply has come back by now
            // At most the start begun beside the key check, and nothing ever pointed at it.
            QVERIFY(bed->platform->callCount() <= 1);
            QVERIFY(!bed->proxy->calls.contains(u"on 127.0.0.1:10807"_s));
            QVERIFY(!bed->coreRunning());
            QCOMPARE(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        }
    }

    // The option off: the configuration's bytes and every call are those of the proxy mode, and the
    // privileged side is never asked anything.
    void wholeSystemOffIsTheProxyModeAsBefore()
    {
        auto bed = connectedBed(false);
        QVERIFY(bed);
        // Compared byte for byte with a configuration built from the link and the address alone,
        // so anything the whole-system mode adds would show up here.
        QCOMPARE(bed->configBytes(), tunnel::buildCoreConfiguration(m_core->accessLink(), u"127.0.0.1"_s).toUtf8());
        QCOMPARE(bed->proxy->calls, QStringList{u"on 127.0.0.1:10807"_s});
        QCOMPARE(bed->state->modeText(), u"Режим: только прокси"_s);
        // A marker that cannot be read is replaced by a default record, so the line accepts both
        // no marker and one without the whole-system flag.
        QVERIFY(!tunnel::ProxyMarker(bed->supportFolder()).read().value_or(tunnel::ProxyMarkerRecord{}).wholeSystem);

        bed->state->toggleVPN();
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        QCOMPARE(bed->proxy->calls, (QStringList{u"on 127.0.0.1:10807"_s, u"off"_s}));
        QVERIFY(bed->state->modeText().isEmpty());
        QVERIFY(bed->systemTunnel->calls().isEmpty());
    }

    // The option on: the server's name is resolved, the core connects to its address and names the
    // server in its TLS hello, and the privileged side is asked as soon as the core is launched, so
    // its switch-on overlaps the core's start. "ПОДКЛЮЧЕНО" only once it has answered.
    void wholeSystemOnAsksThePrivilegedSideWhileTheCoreStarts()
    {
        auto bed = startedBed({server(kNamedServer, u"По имени"_s), server(kOtherNamedServer, u"Другой"_s),
                               server(u"203.0.113.9"_s, u"По адресу"_s)});
        QVERIFY(bed);
        bed->observeAtSystemTunnelCalls();
        bed->systemTunnel->holdUp = true;
        bed->state->setWholeSystem(true);
        bed->state->changeServer(kNamedServer);
        bed->state->toggleVPN();

        QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->observed.size(), 1, 15000);
        // Asked while the core starts (its port may be open already), before the proxy points at it.
        const QString atUp = bed->systemTunnel->observed.first();
        QVERIFY2(atUp.startsWith(u"up: core running, "_s) && atUp.endsWith(u", proxy off, ПОДКЛЮЧЕНИЕ..."_s),
                 qPrintable(atUp));
        QTest::qWait(200);
        QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНИЕ..."_s);
        QVERIFY(bed->state->modeText().isEmpty());
        bed->systemTunnel->holdUp = false;
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s, 15000);
        QCOMPARE(bed->state->modeText(), u"Режим: весь трафик"_s);

        const auto request = bed->systemTunnel->lastRequest();
        QVERIFY(request);
        QCOMPARE(request->socksPort, kSocksPort);
        QCOMPARE(request->dns, kTunnelDns);
        // The other servers go directly, on the link's port only; loopback (the chosen server and the
        // service here) never reaches the interception.
        const quint16 port = quint16(QUrl(m_core->accessLink()).port());
        QCOMPARE(request->bypass, (QList<tunnel::DirectEndpoint>{
                                      {u"198.51.100.7"_s, port}, {u"2001:db8::7"_s, port}, {u"203.0.113.9"_s, port}}));
        QVERIFY(!request->killSwitch);
        QCOMPARE(bed->systemTunnel->calls().size(), 1);

        const QByteArray config = bed->configBytes();
        QVERIFY2(config.contains(R"("vnext":[{"address":"127.0.0.1")"), config.constData());
        QVERIFY(config.contains(R"("serverName":"vpn.korvel.test")"));
        // The interception's ports are the core's own: redirected connections and look-ups arrive there.
        const QJsonArray inbounds = QJsonDocument::fromJson(config).object().value(u"inbounds"_s).toArray();
        const auto inbound = [&inbounds](const QString &tag) {
            for (const QJsonValue &entry : inbounds) {
                if (entry[u"tag"_s].toString() == tag)
                    return entry.toObject();
            }
            return QJsonObject();
        };
        QCOMPARE(inbound(u"redirect-in"_s)[u"port"_s].toInt(), request->redirectPort);
        QVERIFY(inbound(u"redirect-in"_s)[u"settings"_s][u"followRedirect"_s].toBool());
        QCOMPARE(inbound(u"lookup-in"_s)[u"port"_s].toInt(), request->lookupPort);
        QCOMPARE(inbound(u"lookup-in"_s)[u"settings"_s][u"address"_s].toString(), kTunnelDns);
        QVERIFY(request->redirectPort != request->lookupPort && request->redirectPort != kSocksPort);
        const auto marker = tunnel::ProxyMarker(bed->supportFolder()).read();
        QVERIFY(marker);
        QVERIFY(marker->wholeSystem);
        QVERIFY(bed->dialogMessages().isEmpty());
    }

    // While a switch-on in the whole-system mode waits for the system's consent dialog, the status
    // block says in one line why the password is asked; once answered (or when no dialog comes,
    // the helper of this run having answered already) there is no such line.
    void consentLineWhileTheSystemAsks_data()
    {
        QTest::addColumn<bool>("asksConsent");
        QTest::newRow("first switch-on of the run") << true;
        QTest::newRow("helper already running") << false;
    }
    void consentLineWhileTheSystemAsks()
    {
        QFETCH(bool, asksConsent);
        auto bed = startedBed();
        QVERIFY(bed);
        bed->systemTunnel->asksConsent = asksConsent;
        bed->systemTunnel->holdUp = true;
        bed->state->setWholeSystem(true);
        bed->state->changeServer(u"127.0.0.1"_s);
        QVERIFY(bed->state->consentText().isEmpty());
        bed->state->toggleVPN();
        QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->observed.size(), 1, 15000);
        QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНИЕ..."_s);
        QCOMPARE(bed->state->consentText(),
                 asksConsent ? u"Система спросит пароль администратора: он нужен, чтобы направить через VPN трафик всех программ."_s
                             : QString());
        bed->systemTunnel->holdUp = false;
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(bed->state->consentText().isEmpty());
    }

    // Servers by name through the system's own resolver (no stand-in): every whole-system connect,
    // "Самый быстрый сервер" and each re-apply after a network change or a wake-up look them up.
    void wholeSystemWithNamesThroughTheSystemResolver()
    {
        auto bed = startedBed({server(u"localhost"_s, u"По имени"_s), server(u"127.0.0.1"_s, u"По адресу"_s)});
        QVERIFY(bed);
        bed->services->setHostLookup([](QString host) { return tunnel::lookUpHost(std::move(host), 5s); });
        bed->state->setWholeSystem(true);
        bed->state->chooseFastest();
        bed->state->toggleVPN();
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(bed->systemTunnel->isUp());
        const qint64 pid = bed->state->core()->corePid();

        // Two network changes and a switch of server: each looks every name up again.
        for (int round = 0; round < 2; ++round) {
            bed->systemTunnel->clearCalls();
            bed->state->networkChanged();
            QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->calls().size(), 1, 15000);
            QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s);
        }
        QCOMPARE(bed->state->core()->corePid(), pid);
        bed->state->changeServer(u"localhost"_s);
        QTRY_VERIFY_WITH_TIMEOUT(bed->state->core()->corePid() != pid, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s, 15000);
        const QByteArray config = bed->configBytes();
        QVERIFY2(config.contains(R"("vnext":[{"address":"127.0.0.1")"), config.constData());
        QVERIFY(bed->dialogMessages().isEmpty());
    }

    // A server whose name does not resolve: nothing is started and the user is told.
    void wholeSystemWithAnUnknownServerNameStartsNothing()
    {
        // The name is not in the bed's table, so the resolver answers with an empty list. The
        // look-up comes before the core and the privileged side, which is why neither has been
        // asked when the dialog appears.
        auto bed = startedBed({server(u"unknown.korvel.test"_s, u"Неизвестный"_s)});
        QVERIFY(bed);
        bed->state->setWholeSystem(true);
        bed->state->changeServer(u"unknown.korvel.test"_s);
        bed->state->toggleVPN();
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->isConnected(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(bed->dialogMessages(),
                                  QStringList{u"Не удалось найти адрес сервера. Проверьте подключение к интернету."_s}, 15000);
        QCOMPARE(bed->platform->callCount(), 0);
        QVERIFY(bed->systemTunnel->calls().isEmpty());
    }

    // The privileged side refuses: the core is stopped, the proxy off, nothing left up, and the user
    // reads why.
    void failingWholeSystemStartLeavesTheMachineAsBefore_data()
    {
        // Error and dialog are separate columns because the text for the user follows the reason:
        // no expected dialog contains the technical error text.
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("dialog");
        using Reason = tunnel::SystemTunnelError::Reason;
        QTest::newRow("pkexec missing")
            << u"pkexec is not installed"_s << int(Reason::unavailable)
            << u"Для режима «Весь трафик через VPN» нужна программа pkexec (пакет polkit). Установите её или выключите этот режим."_s;
        QTest::newRow("consent refused")
            << u"permission was not given"_s << int(Reason::refused)
            << u"Разрешение не получено: весь трафик через VPN не направлен, VPN не включён."_s;
        QTest::newRow("helper error")
            << u"the system helper refused: bad port"_s << int(Reason::failed)
            << u"Не удалось направить весь трафик через VPN, VPN не включён. Попробуйте ещё раз."_s;
    }
    void failingWholeSystemStartLeavesTheMachineAsBefore()
    {
        QFETCH(QString, error);
        QFETCH(int, reason);
        QFETCH(QString, dialog);
        auto bed = startedBed();
        QVERIFY(bed);
        bed->state->setWholeSystem(true);
        bed->state->changeServer(u"127.0.0.1"_s);
        // Meant for the next call of the privileged side alone, which is the up() that follows
        // from toggleVPN(). The core is already launched by then, so the failure also has to undo
        // that.
        bed->systemTunnel->failNext(error, tunnel::SystemTunnelError::Reason(reason));
        QStringList texts;
        connect(bed->state.get(), &VPNAppState::rebuilt, bed->state.get(), [&] { texts.append(bed->state->statusText()); });
        bed->state->toggleVPN();
        QTRY_COMPARE_WITH_TIMEOUT(bed->dialogMessages(), QStringList{dialog}, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->isConnected(), 15000);
        QCOMPARE(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        QVERIFY2(!texts.contains(u"ПОДКЛЮЧЕНО"_s), qPrintable(texts.join(u", "_s)));
        QVERIFY(!bed->coreRunning());
        QVERIFY(!isPortOpen(kSocksPort));
        QVERIFY(!bed->proxy->isOn());
        QVERIFY(!bed->systemTunnel->isUp());
        // Shows that the privileged side really was asked and refused. Without it, a start that
        // failed earlier could pass the checks above.
        QCOMPARE(bed->systemTunnel->calls().first().left(3), u"up "_s);
        QVERIFY(!tunnel::ProxyMarker(bed->supportFolder()).exists());
        QVERIFY(bed->state->modeText().isEmpty());
    }

    // Every way the tunnel goes down takes the whole-system mode down too, before the core goes.
    void everyStopTakesTheWholeSystemModeDown_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("coreAliveAtDown");
        QTest::newRow("switched off") << u"toggle"_s << true;
        QTest::newRow("another server") << u"server"_s << true;
        QTest::newRow("key rejected by the periodic check") << u"key"_s << true;
        // The one row in which the core is dead before the privileged side is told, because its
        // death is the reason for the stop. In the other rows the core has to serve until the
        // interception is gone, or redirected traffic would run into a closed port.
        QTest::newRow("core ended") << u"core"_s << false;
        QTest::newRow("detached") << u"detached"_s << true;
        QTest::newRow("disposed") << u"dispose"_s << true;
        QTest::newRow("shutdown (SIGTERM, logout, Выход)") << u"shutdown"_s << true;
    }
    void everyStopTakesTheWholeSystemModeDown()
    {
        QFETCH(QString, how);
        QFETCH(bool, coreAliveAtDown);
        auto bed = connectedBed(true);
        QVERIFY(bed);
        // Set after the connection is up, so the entries beginning with "down: " carry the
        // description while the earlier "up: " entry is bare.
        bed->observeAtSystemTunnelCalls();
        const qint64 pid = bed->state->core()->corePid();
        if (how == u"toggle"_s) {
            bed->state->toggleVPN();
        } else if (how == u"server"_s) {
            // The same address again is enough to force a full reconnect, and with it a "down"
            // followed by a new "up".
            bed->state->changeServer(u"127.0.0.1"_s);
        } else if (how == u"key"_s) {
            bed->service->setKeyReply(kKey, FakeReply::detail(u"token key not found"_s));
            bed->state->setKeyCheckInterval(100);
        } else if (how == u"core"_s) {
            ::kill(pid_t(pid), SIGKILL);
        } else if (how == u"detached"_s) {
            bed->messenger.send(channels::lifecycle, "AppLifecycleState.detached");
        } else if (how == u"dispose"_s) {
            bed->state->dispose();
        } else {
            bed->messenger.send(channels::shutdown, QByteArray(), [](const std::optional<QByteArray> &) {});
        }
        // Entry 0 is the "up" of the connected bed, so entry 1 is the first thing the stop asked
        // for.
        QTRY_VERIFY_WITH_TIMEOUT(bed->systemTunnel->calls().size() >= 2, 15000);
        QCOMPARE(bed->systemTunnel->calls().at(1), u"down"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(pid), 15000);
        // value(0) gives an empty text when no "down" was noted; the comparison below then fails
        // with a message, where at(0) would abort the whole run.
        const QString atDown = bed->systemTunnel->observed.filter(u"down: "_s).value(0);
        QVERIFY2(atDown.startsWith(coreAliveAtDown ? u"down: core running"_s : u"down: core gone"_s), qPrintable(atDown));
        if (how == u"server"_s) {
            // Switched on again with the new selection, in the same mode.
            QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->calls().size(), 3, 15000);
            QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s, 15000);
            QVERIFY(bed->systemTunnel->isUp());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!bed->proxy->isOn(), 15000);
            QVERIFY(!bed->systemTunnel->isUp());
            // Exactly one "up" and one "down": a stop reached from several sides, such as the key
            // check and the core's end, must not ask twice.
            QCOMPARE(bed->systemTunnel->calls().size(), 2);
        }
    }

    // The privileged side ends by itself (killed, crashed): the page shows a lost tunnel and stops
    // what is left.
    void helperEndingUnaskedIsALostTunnel()
    {
        auto bed = connectedBed(true);
        QVERIFY(bed);
        // An unasked loss is announced by this signal and not by a dialog, so the two are checked
        // separately: one signal here and an empty dialog list at the end.
        QSignalSpy lost(bed->state.get(), &VPNAppState::tunnelLost);
        const qint64 pid = bed->state->core()->corePid();
        bed->systemTunnel->endUnasked(u"the system helper ended (exit code 9)"_s);
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 15000);
        // The text given to endUnasked() is technical and does not reach the user; the page sends
        // its own sentence.
        QCOMPARE(lost.first().first().toString(), u"Соединение прервалось: весь трафик больше не идёт через VPN, VPN отключён."_s);
        QVERIFY(!bed->state->isConnected());
        QCOMPARE(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        QVERIFY(bed->state->modeText().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(pid), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!bed->proxy->isOn(), 15000);
        QVERIFY(bed->dialogMessages().isEmpty());
    }

    // The kill switch decides what an unasked drop leaves. With it the privileged side is let go
    // without "down" (its block stays), the page and the one notification say the internet is
    // blocked, and the marker keeps the block for a start after a crash; "Откл" then lifts it. Without
    // it the drop takes everything down, as before.
    void killSwitchDecidesWhatADropLeaves_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("killSwitch");
        // Three causes for each of the two settings give six rows, so each way of losing the
        // tunnel is seen with and without the block.
        for (const bool on : {true, false}) {
            const char *option = on ? "kill switch on" : "kill switch off";
            QTest::addRow("core killed, %s", option) << u"core"_s << on;
            QTest::addRow("helper ended, %s", option) << u"helper"_s << on;
            QTest::addRow("key rejected by the periodic check, %s", option) << u"key"_s << on;
        }
    }
    void killSwitchDecidesWhatADropLeaves()
    {
        QFETCH(QString, how);
        QFETCH(bool, killSwitch);
        auto bed = connectedBed(true, killSwitch);
        QVERIFY(bed);
        // Both the request and the marker must carry the option before anything goes wrong: after
        // a crash of the client nobody is left to add it.
        QCOMPARE(bed->systemTunnel->lastRequest()->killSwitch, killSwitch);
        QCOMPARE(markerIn(bed->supportFolder()).value_or(tunnel::ProxyMarkerRecord{}).killSwitch, killSwitch);
        QSignalSpy lost(bed->state.get(), &VPNAppState::tunnelLost);
        const qint64 pid = bed->state->core()->corePid();
        if (how == u"core"_s) {
            ::kill(pid_t(pid), SIGKILL);
        } else if (how == u"helper"_s) {
            bed->systemTunnel->endUnasked(u"the system helper ended (exit code 3)"_s);
        } else {
            bed->service->setKeyReply(kKey, FakeReply::detail(u"token key not found"_s));
            bed->state->setKeyCheckInterval(100);
        }
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(pid) && !bed->proxy->isOn(), 15000);
        QCOMPARE(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        // The first entry is the "up" from connecting and is skipped. What follows must be a
        // single call: "release" lets the helper go and leaves its block standing, "down" takes
        // everything away.
        QCOMPARE(bed->systemTunnel->calls().mid(1), QStringList{killSwitch ? u"release"_s : u"down"_s});
        QCOMPARE(bed->state->internetBlocked(), killSwitch);
        QCOMPARE(bed->state->blockedText(), killSwitch ? kBlocked : QString());
        QCOMPARE(lost.first().first().toString() == kBlocked, killSwitch);
        // The marker outlives the drop only together with the block. While it exists, a later
        // start knows that there is something left to lift.
        QCOMPARE(markerIn(bed->supportFolder()).has_value(), killSwitch);
        if (!killSwitch)
            return;

        // The tray says it too, and offers "Откл".
        AppSettings settings;
        // Made after the drop, so the tray has to read the present state from the services and
        // cannot rely on having heard the change.
        TrayController tray(bed->services.get(), &settings, nullptr);
        QCOMPARE(tray.toolTip(), u"KORVEL VPN: "_s + kBlocked);
        QCOMPARE(tray.iconSource(), QUrl(u"qrc:/assets/tray/blocked.svg"_s));
        QVERIFY(tray.internetBlocked());
        // One "Откл" in the menu: beside "Вкл", or the toggle itself while it reads "Откл".
        QCOMPARE(tray.liftOffered(), tray.toggleText() == u"Вкл"_s);

        // "Откл": the privileged side's clean-up lifts the block; nothing of ours is left.
        tray.liftBlock();
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->internetBlocked(), 15000);
        QCOMPARE(bed->systemTunnel->calls().last(), u"cleanup"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!markerIn(bed->supportFolder()), 15000);
        QCOMPARE(tray.iconSource(), QUrl(u"qrc:/assets/tray/off.svg"_s));
        // Lifting the block is the user's own act and must not be announced as another lost
        // tunnel.
        QCOMPARE(lost.count(), 1);
    }

    // Blocked after a drop: a start that fails keeps the block (trying again never opens the direct
    // path), and one that succeeds replaces it.
    void blockedSwitchesOnAgainOrKeepsTheBlock()
    {
        auto bed = connectedBed(true, true);
        QVERIFY(bed);
        ::kill(pid_t(bed->state->core()->corePid()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(bed->state->internetBlocked(), 15000);

        // Drops the entries of the first connection and its end, so the search for "down" and
        // "cleanup" below sees nothing but the failed attempt.
        bed->systemTunnel->clearCalls();
        bed->systemTunnel->failNext(u"the system helper refused: nftables refused the rules"_s);
        bed->state->toggleVPN();
        QTRY_VERIFY_WITH_TIMEOUT(
            bed->dialogMessages().contains(u"Не удалось направить весь трафик через VPN, VPN не включён. Попробуйте ещё раз."_s),
            15000);
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->isConnected() && !bed->coreRunning(), 15000);
        QVERIFY(bed->state->internetBlocked());
        // Either call would remove the block and let traffic out directly between two attempts, so
        // neither may appear, even though the start itself is being undone.
        QVERIFY2(bed->systemTunnel->calls().filter(u"down"_s).isEmpty() && bed->systemTunnel->calls().filter(u"cleanup"_s).isEmpty(),
                 qPrintable(bed->systemTunnel->calls().join(u", "_s)));
        QVERIFY(markerIn(bed->supportFolder()).value_or(tunnel::ProxyMarkerRecord{}).killSwitch);

        bed->state->toggleVPN();
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(!bed->state->internetBlocked());
        // The successful start ends with an "up" that carries killswitch=1: the new rules take the
        // place of the block without a step that lifts it first.
        QVERIFY(bed->systemTunnel->calls().last().startsWith(u"up "_s));
        QVERIFY(bed->systemTunnel->calls().last().endsWith(u"killswitch=1"_s));
    }

    // A start after a killed client finds the block kept: the page shows it before anything else,
    // "Откл" lifts it, and a clean-up that cannot run keeps it and says why.
    void blockLeftByAKilledClientIsShownAtStart_data()
    {
        using Reason = tunnel::SystemTunnelError::Reason;
        // The same reasons as for a failed start, but with texts about the block. Only the missing
        // pkexec keeps its sentence, since the remedy is the same.
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("message");
        QTest::newRow("consent refused") << int(Reason::refused)
                                         << u"Не удалось снять блокировку интернета: разрешение не получено. Попробуйте ещё раз."_s;
        QTest::newRow("helper failed") << int(Reason::failed)
                                       << u"Не удалось снять блокировку интернета. Попробуйте ещё раз."_s;
        QTest::newRow("no pkexec") << int(Reason::unavailable)
                                   << u"Для режима «Весь трафик через VPN» нужна программа pkexec (пакет polkit). Установите её или выключите этот режим."_s;
    }
    void blockLeftByAKilledClientIsShownAtStart()
    {
        QFETCH(int, reason);
        QFETCH(QString, message);
        auto bed = startedBed({server(u"127.0.0.1"_s, u"Локальный"_s)}, true);
        QVERIFY(bed);
        // Checked without waiting: the flag was given to the services before the start, so the
        // block is known by the time the servers are shown.
        QVERIFY(bed->state->internetBlocked());
        QCOMPARE(bed->state->blockedText(), kBlocked);
        QVERIFY(!bed->state->isConnected());

        // Makes the first clean-up fail. The block must then still be reported, because the rules
        // are in place as long as no clean-up has succeeded.
        bed->systemTunnel->failNext(u"the system helper could not be started"_s, tunnel::SystemTunnelError::Reason(reason));
        bed->state->liftBlock();
        QTRY_VERIFY_WITH_TIMEOUT(!bed->dialogMessages().isEmpty(), 15000);
        QCOMPARE(bed->dialogMessages().last(), message);
        QVERIFY(bed->state->internetBlocked());

        bed->state->liftBlock();
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->internetBlocked(), 15000);
        // The failed attempt is recorded too, so two entries mean one clean-up for each press and
        // none that the page tried on its own.
        QCOMPARE(bed->systemTunnel->calls(), (QStringList{u"cleanup"_s, u"cleanup"_s}));
        QVERIFY(!bed->coreRunning());
    }

    // Switching the kill switch or the mode off while blocked lifts the block.
    // "Откл" whose rules the privileged side could not remove: the page shows the block that may
    // still hold, never "switched off", and the next "Откл" lifts it.
    void switchOffWhoseRulesRemainShowsTheBlock()
    {
        auto bed = connectedBed(true, true);
        QVERIFY(bed);
        bed->systemTunnel->failNext(u"the system helper could not remove its rules: the block is not lifted"_s,
                                    tunnel::SystemTunnelError::Reason::rulesRemain);
        bed->state->toggleVPN();
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->isConnected() && !bed->coreRunning(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(bed->state->internetBlocked(), 15000);
        QCOMPARE(bed->state->blockedText(), kBlocked);
        QVERIFY(markerIn(bed->supportFolder()));

        bed->systemTunnel->clearCalls();
        bed->state->liftBlock();
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->internetBlocked(), 15000);
        QCOMPARE(bed->systemTunnel->calls(), QStringList{u"cleanup"_s});
        QVERIFY(!bed->state->isConnected());
    }

    // Switching the kill switch or the mode off while blocked lifts the block.
    void optionsOffLiftTheBlock_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("kill switch off") << u"killSwitch"_s;
        QTest::newRow("whole-system mode off") << u"wholeSystem"_s;
    }
    void optionsOffLiftTheBlock()
    {
        QFETCH(QString, option);
        auto bed = startedBed({server(u"127.0.0.1"_s, u"Локальный"_s)}, true);
        QVERIFY(bed);
        // Switching the options on while blocked must leave the block alone; the check below
        // confirms it before one of them is switched off.
        bed->state->setWholeSystem(true);
        bed->state->setKillSwitch(true);
        QVERIFY(bed->state->internetBlocked());
        if (option == u"killSwitch"_s)
            bed->state->setKillSwitch(false);
        else
            bed->state->setWholeSystem(false);
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->internetBlocked(), 15000);
        // A clean-up is the whole answer: there is no tunnel to take down, so neither "down" nor
        // "up" may appear.
        QCOMPARE(bed->systemTunnel->calls(), QStringList{u"cleanup"_s});
    }

    // The connection's one state, in the order its observers see it, through each path: switched
    // on and off, a server change while on, a re-apply after a network change, and a drop with the
    // kill switch on followed by "Откл".
    void connectionStatesInOrder_data()
    {
        using State = ConnectionController::State;
        QTest::addColumn<QString>("how");
        QTest::addColumn<QList<State>>("states");
        QTest::newRow("switched off") << u"toggle"_s << QList<State>{State::disconnecting, State::off};
        QTest::newRow("server changed") << u"server"_s << QList<State>{State::reconnecting, State::on};
        QTest::newRow("network changed") << u"network"_s << QList<State>{State::reapplying, State::on};
        QTest::newRow("core killed, then Откл") << u"drop"_s << QList<State>{State::blocked, State::off};
    }
    void connectionStatesInOrder()
    {
        using State = ConnectionController::State;
        QFETCH(QString, how);
        QFETCH(QList<State>, states);
        auto bed = connectedBed(true, true);
        QVERIFY(bed);
        ConnectionController *connection = bed->state->connection();
        QCOMPARE(connection->state(), State::on);
        QList<State> seen;
        connect(connection, &ConnectionController::stateChanged, connection, [&seen](State state) { seen << state; });
        if (how == u"toggle"_s) {
            bed->state->toggleVPN();
        } else if (how == u"server"_s) {
            bed->state->changeServer(u"127.0.0.1"_s);
        } else if (how == u"network"_s) {
            bed->state->networkChanged();
        } else {
            ::kill(pid_t(bed->state->core()->corePid()), SIGKILL);
            QTRY_COMPARE_WITH_TIMEOUT(connection->state(), State::blocked, 15000);
            bed->state->liftBlock();
        }
        QTRY_COMPARE_WITH_TIMEOUT(seen, states, 15000);
        QTest::qWait(200); // nothing follows
        QCOMPARE(seen, states);
        QCOMPARE(bed->state->internetBlocked(), states.last() == State::blocked);
    }

    // A wake-up or a network change gives the running mode its request again, with the same core;
    // changing the kill switch does the same. A server out of reach for longer than the bound is
    // shown as a failed start, and the kill switch keeps its block.
    void networkChangeAppliesTheModeAgain()
    {
        auto bed = connectedBed(true, true);
        QVERIFY(bed);
        const qint64 pid = bed->state->core()->corePid();
        const QString firstUp = bed->systemTunnel->calls().first();
        bed->systemTunnel->clearCalls();
        bed->state->networkChanged();
        QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->calls(), QStringList{firstUp}, 15000);
        bed->state->setKillSwitch(false);
        QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->calls().size(), 2, 15000);
        QVERIFY(bed->systemTunnel->calls().last().endsWith(u"killswitch=0"_s));
        bed->state->setKillSwitch(true);
        QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->calls().size(), 3, 15000);
        QCOMPARE(bed->state->core()->corePid(), pid);
        QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s);
        QVERIFY(bed->dialogMessages().isEmpty());

        bed->services->setReachBound(300ms);
        bed->services->setLatencyProbe({unansweredConnect()});
        QSignalSpy lost(bed->state.get(), &VPNAppState::tunnelLost);
        bed->state->networkChanged();
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->isConnected(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(bed->dialogMessages().contains(u"Не удалось включить VPN. Попробуйте ещё раз."_s), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(pid), 15000);
        QVERIFY(bed->state->internetBlocked());
        QCOMPARE(bed->systemTunnel->calls().last(), u"release"_s);
        QCOMPARE(lost.count(), 1);
        QCOMPARE(lost.first().first().toString(), kBlocked);
    }

    // "Мимо VPN" changed while the whole-system mode serves: the helper takes the new lists, with
    // the same core (its connections go on) and no new switch-on; the core gets no rules of its own.
    void routingChangeWhileOnGoesToTheHelper()
    {
        auto bed = connectedBed(true);
        QVERIFY(bed);
        const qint64 pid = bed->state->core()->corePid();
        bed->systemTunnel->clearCalls();
        tunnel::SplitRouting routing;
        routing.domains = {u"ru"_s, u"xn--p1ai"_s, u"su"_s};
        routing.networks = {u"203.0.113.0/24"_s};
        bed->state->setRouting(routing, u"Российские сайты — напрямую"_s);
        QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->calls().size(), 1, 15000);
        QCOMPARE(bed->systemTunnel->lastRequest()->routing, routing);
        QCOMPARE(bed->state->core()->corePid(), pid);
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(bed->dialogMessages().isEmpty());
    }

    // A re-apply builds the direct endpoints anew from what the names give now: an address a server
    // no longer has is not let through any more, and the list never grows from one re-apply to the next.
    void networkChangeBuildsTheBypassAnew()
    {
        auto bed = startedBed({server(u"127.0.0.1"_s, u"Локальный"_s), server(kOtherNamedServer, u"Другой"_s)});
        QVERIFY(bed);
        bed->state->setWholeSystem(true);
        bed->state->changeServer(u"127.0.0.1"_s);
        bed->state->toggleVPN();
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s, 15000);
        const quint16 port = quint16(QUrl(m_core->accessLink()).port());
        using Endpoints = QList<tunnel::DirectEndpoint>;
        QCOMPARE(bed->systemTunnel->lastRequest()->bypass, (Endpoints{{u"198.51.100.7"_s, port}, {u"2001:db8::7"_s, port}}));

        for (const QString &moved : {u"198.51.100.8"_s, u"198.51.100.9"_s}) {
            const QHash<QString, QList<QHostAddress>> names{{kOtherNamedServer, {QHostAddress(moved)}}};
            bed->services->setHostLookup([names](QString host) { return answerFrom(names, std::move(host)); });
            bed->systemTunnel->clearCalls();
            bed->state->networkChanged();
            QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->calls().size(), 1, 15000);
            QCOMPARE(bed->systemTunnel->lastRequest()->bypass, (Endpoints{{moved, port}}));
        }
        QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s);
    }

    // The kill switch switched on while the privileged side is still coming up (a consent dialog
    // open) reaches the tunnel once it serves.
    void killSwitchChangedWhileComingUpReachesTheTunnel()
    {
        auto bed = startedBed();
        QVERIFY(bed);
        bed->systemTunnel->holdUp = true;
        bed->state->setWholeSystem(true);
        bed->state->changeServer(u"127.0.0.1"_s);
        bed->state->toggleVPN();
        // Waits until up() is being held with its request already formed, so the option changed
        // next can no longer get into that request.
        QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->observed.size(), 1, 15000);
        bed->state->setKillSwitch(true);
        bed->systemTunnel->holdUp = false;
        // The change is not lost: the first request still says killswitch=0, and once it has been
        // answered a second one with killswitch=1 follows by itself.
        QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->calls().size(), 2, 15000);
        QVERIFY(bed->systemTunnel->calls().first().endsWith(u"killswitch=0"_s));
        QVERIFY(bed->systemTunnel->calls().last().endsWith(u"killswitch=1"_s));
        QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s);
    }

    // Changing the option while on switches on again in the new mode; the proxy mode's bytes return.
    void changingTheOptionWhileOnSwitchesOnAgainInTheNewMode()
    {
        auto bed = connectedBed(false);
        QVERIFY(bed);
        // Kept for the end of the round trip: after the whole-system mode has been on and off
        // again, the file must hold exactly these bytes.
        const QByteArray proxyModeBytes = bed->configBytes();
        bed->state->setWholeSystem(true);
        QTRY_VERIFY_WITH_TIMEOUT(bed->systemTunnel->isUp() && bed->state->statusText() == u"ПОДКЛЮЧЕНО"_s, 15000);
        QCOMPARE(bed->state->modeText(), u"Режим: весь трафик"_s);
        QVERIFY(bed->coreRunning());

        bed->state->setWholeSystem(false);
        // value(1) gives an empty text while there is no second call yet, so the check can be
        // repeated until the "down" arrives.
        QTRY_COMPARE_WITH_TIMEOUT(bed->systemTunnel->calls().value(1), u"down"_s, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->modeText(), u"Режим: только прокси"_s, 15000);
        QCOMPARE(bed->systemTunnel->calls().size(), 2);
        QCOMPARE(bed->configBytes(), proxyModeBytes);

        // Switched off, a change only waits for the next switch-on.
        bed->state->toggleVPN();
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        bed->state->setWholeSystem(true);
        QTest::qWait(300);
        // 300 ms after the change there is still the one "up" and the one "down" from before:
        // while the page is off, the option is stored and nobody is asked for permission.
        QCOMPARE(bed->systemTunnel->calls().size(), 2);
        QVERIFY(!bed->coreRunning());
    }

    // The tray: the option's check follows the settings, the tooltip names the mode that is on, and
    // where the platform has no such mode, or its helper is not installed, the option cannot be
    // switched on and its explanation says why (and how to get the helper).
    void trayShowsAndChangesTheMode_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("reason");
        QTest::newRow("Linux") << u"linux"_s << QString();
        QTest::newRow("no whole-system mode (macOS)")
            << u"macos"_s << u"Недоступно: на этой системе VPN работает только через настройки прокси."_s;
        QTest::newRow("helper not installed (a source build)")
            << u"no helper"_s
            << u"Недоступно: не установлена служебная программа этого режима. Установите пакет KORVEL VPN, а если "
               "программа собрана из исходников, выполните «sudo make install-helper»."_s;
    }
    void trayShowsAndChangesTheMode()
    {
        QFETCH(QString, platform);
        QFETCH(QString, reason);
        const bool supported = platform == u"linux"_s;
        auto bed = connectedBed(false);
        QVERIFY(bed);
        QTemporaryDir settingsDir;
        AppSettings settings;
        settings.load(settingsDir.path());
        if (platform == u"macos"_s)
            bed->services->setSystemTunnel(std::make_unique<RecordingSystemTunnel>(false));
        if (platform == u"no helper"_s) {
            tunnel::HelperSystemTunnel::Launch launch;
            launch.helperProgram = settingsDir.filePath(u"no-such-helper"_s);
            bed->services->setSystemTunnel(std::make_unique<tunnel::HelperSystemTunnel>(launch));
        }
        TrayController tray(bed->services.get(), &settings, nullptr);
        QCOMPARE(tray.wholeSystemAvailable(), supported);
        QCOMPARE(OptionsState::noWholeSystemReason(tray), reason);
        QCOMPARE(tray.toolTip(), u"KORVEL VPN: ПОДКЛЮЧЕНО — Локальный\nРежим: только прокси"_s);

        QSignalSpy changed(&tray, &TrayController::changed);
        tray.setWholeSystem(true);
        QCOMPARE(tray.wholeSystem(), supported);
        QCOMPARE(settings.wholeSystem(), supported);
        QVERIFY(changed.count() >= 1);
        QCOMPARE(AppSettings::parse([&] {
                     QFile file(settings.filePath());
                     return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                 }()).value_or(AppSettings::Values{}).wholeSystem,
                 supported);
        if (!supported)
            return;
        // The page applies the option as the desktop integration hands it on.
        bed->state->setWholeSystem(settings.wholeSystem());
        QTRY_COMPARE_WITH_TIMEOUT(tray.toolTip(), u"KORVEL VPN: ПОДКЛЮЧЕНО — Локальный\nРежим: весь трафик"_s, 15000);
        bed->state->toggleVPN();
        QTRY_COMPARE_WITH_TIMEOUT(tray.toolTip(), u"KORVEL VPN: НЕ ПОДКЛЮЧЕНО"_s, 15000);
    }
};

QTEST_MAIN(TestVpnPageState)
#include "tst_vpn_page_state.moc"
