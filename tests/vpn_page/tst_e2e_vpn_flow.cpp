// The whole client, headless: App run by the harness with the real core (v2ray behind the xray
// adapter), a VLESS+TLS server and an HTTP target on 127.0.0.1, the fake service over HTTPS, and the
// desktop proxy settings in an isolated GSettings key file store. Screenshots of each state go to
// ${KORVEL_TEST_BINARY_DIR}/screenshots/.
#include "AppHarness.h"
#include "CoreFixture.h"
#include "FakeService.h"
#include "ShutdownGuard.h"
#include "TestCa.h"

#include "app_services.h"
#include "services/serverce.h"
#include "vpn_page.h"

#include <korvel/engine/ViewController.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;
using korvel::test::AppHarness;

namespace {

const QString kKey = u"SUB-2026-0001"_s;
const QString kEmail = u"user@example.com"_s;

// Reads one key of the isolated settings store ("" when gsettings cannot answer).
QString gsettingsGet(const QString &schema, const QString &key, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(u"gsettings"_s, {u"get"_s, schema, key});
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool gsettingsSet(const QString &schema, const QString &key, const QString &value, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(u"gsettings"_s, {u"set"_s, schema, key, value});
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

QString proxyMode()
{
    return gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s);
}

QVariantMap server(const QString &address, const QString &location)
{
    return {{u"url_address"_s, address}, {u"location"_s, location}};
}

} // namespace

// Dialogs still open when a client goes are owned by its dialog host and go with it.
using Client = std::unique_ptr<AppHarness>;

class TestE2eVpnFlow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_caDir;
    std::optional<TestCa> m_ca;
    std::unique_ptr<CoreTestBed> m_core;
    std::unique_ptr<FakeService> m_service;

    // The client over the test's service and core; `splash` long enough to swap the service client in
    // before a stored key brings up the connection page.
    Client startClient(bool keyStored, std::chrono::milliseconds splash = 50ms)
    {
        Client app(new AppHarness);
        app->setRootScreenTimers(splash, 20ms);
        app->setXRayPath(m_core->coreFolder());
        if (keyStored) {
            app->writeDocumentsFile(u"token.txt"_s, kKey.toUtf8());
            app->writeDocumentsFile(u"info.txt"_s, m_core->accessLink().toUtf8());
        }
        if (!app->start())
            return nullptr;
        AppServices *services = app->services();
        if (!services)
            return nullptr;
        services->setServiceClient(new ServiceClient(m_service->origin(), m_ca->clientConfiguration(), services));
        return app;
    }

    static VPNAppState *pageState(AppHarness &app)
    {
        return qobject_cast<VPNAppState *>(app.findObject(u"vpnState"_s, 15000));
    }

    static QString dialogMessage(AppHarness &app)
    {
        QQuickItem *message = app.waitForVisibleItem(u"messageDialogMessage"_s, 15000);
        return message ? message->property("text").toString() : QString();
    }

    static bool closeDialog(AppHarness &app)
    {
        QQuickItem *ok = app.waitForVisibleItem(u"messageDialogOkButton"_s, 5000);
        return ok && app.click(ok) && app.waitForItemGone(u"messageDialogOkButton"_s, 5000);
    }

    // Opens the picker and chooses the entry at index.
    static bool choose(AppHarness &app, int index)
    {
        QQuickItem *picker = app.waitForVisibleItem(u"serverPicker"_s, 15000);
        if (!picker || !app.click(picker))
            return false;
        QQuickItem *entry = app.waitForVisibleItem(u"serverEntry%1"_s.arg(index), 5000);
        return entry && app.click(entry);
    }

    // Presses "Вкл" and waits until the core serves and the desktop proxy points at it.
    bool switchOn(AppHarness &app, VPNAppState *state)
    {
        QQuickItem *button = app.waitForVisibleItem(u"vpnToggleButton"_s, 15000);
        if (!button || button->property("text").toString() != u"Вкл"_s || !app.click(button))
            return false;
        const bool on = QTest::qWaitFor([&] {
            return state->statusText() == u"ПОДКЛЮЧЕНО"_s && state->core()->isCoreRunning() && proxyMode() == u"'manual'"_s;
        }, 20000);
        if (!on)
            qWarning() << "not connected:" << state->statusText() << state->core()->isCoreRunning() << proxyMode()
                       << app.consoleLines().mid(qMax(0, int(app.consoleLines().size()) - 8));
        return on;
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(u"gsettings"_s).isEmpty())
            QSKIP("gsettings is not installed (package libglib2.0-bin)");
        QVERIFY2(qgetenv("GSETTINGS_BACKEND") == "keyfile", "the test must run on the isolated key file store");
        if (proxyMode().isEmpty())
            QSKIP("the org.gnome.system.proxy schema is not installed (package gsettings-desktop-schemas)");
        m_ca = TestCa::createBlocking(m_caDir.path());
        QVERIFY2(m_ca, "openssl could not make the test CA");
        m_core = std::make_unique<CoreTestBed>();
        QString error;
        if (!m_core->setUp(&error))
            QSKIP(qPrintable(error));
    }

    void init()
    {
        QVERIFY(gsettingsSet(u"org.gnome.system.proxy"_s, u"mode"_s, u"'none'"_s));
        m_service = std::make_unique<FakeService>(m_ca->serverConfiguration());
        QVERIFY(m_service->listen());
        m_service->setKeyReply(kKey, FakeReply::accepted(m_core->accessLink()));
        m_service->setEmailReply(kEmail, FakeReply::serverList({server(u"127.0.0.1"_s, u"Локальный сервер"_s),
                                                                server(u"localhost"_s, u"Второй сервер"_s)},
                                                               u"31.12.2030"_s));
    }

    void cleanup()
    {
        // A page disposed with the harness finishes its stop before the next test begins.
        QTRY_COMPARE_WITH_TIMEOUT(VPNAppState::runningCoreOperations(), 0, 15000);
        m_service.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);
    }

    // welcome -> add-key page -> key accepted -> tabbed view -> servers -> "Вкл" -> traffic -> "Откл".
    void fullFlow()
    {
        auto app = startClient(false);
        QVERIFY(app);
        QQuickItem *haveKey = app->waitForVisibleItem(u"welcomeHaveKeyButton"_s, 15000);
        QVERIFY(haveKey);
        app->saveScreenshot(u"vpn-01-welcome"_s);
        QVERIFY(app->click(haveKey));

        QVERIFY(app->waitForVisibleItem(u"addKeyPage"_s, 15000));
        QVERIFY(AppHarness::waitForProperty(app->findObject(u"navigation"_s), "busy", false));
        // The field and the buttons sit below the scanner area: scroll them into view.
        QObject *scroll = app->findObject(u"addKeyScroll"_s);
        QVERIFY(scroll);
        scroll->setProperty("contentY", qMax<qreal>(0, scroll->property("contentHeight").toReal() - scroll->property("height").toReal()));
        QQuickItem *field = app->waitForVisibleItem(u"keyField"_s, 15000);
        QVERIFY(field);
        QVERIFY(app->typeText(field, kKey));
        app->saveScreenshot(u"vpn-02-add-key"_s);
        QVERIFY(app->click(app->waitForVisibleItem(u"addKeyContinueButton"_s)));
        QCOMPARE(dialogMessage(*app), u"Ключ успешно принят! 🎉 Поздравляем! Теперь вы можете пользоваться VPN без ограничений."_s);
        QVERIFY(closeDialog(*app));

        VPNAppState *state = pageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(app->waitForVisibleItem(u"serverPicker"_s));
        app->saveScreenshot(u"vpn-03-servers-listed"_s);
        QVERIFY(app->waitForVisibleItem(u"serverPickerHint"_s));
        QVERIFY(!app->isShown(app->findItem(u"vpnToggleButton"_s, 0)));

        QVERIFY(app->click(app->waitForVisibleItem(u"serverPicker"_s)));
        QVERIFY(app->waitForVisibleItem(u"serverEntry1"_s));
        app->saveScreenshot(u"vpn-04-picker-open"_s);
        QQuickItem *first = app->waitForVisibleItem(u"serverEntry0"_s);
        QVERIFY(app->click(first));
        QTRY_VERIFY(state->hasSelectedServer());
        QCOMPARE(state->selectedServer().value(u"url_address"_s).toString(), u"127.0.0.1"_s);
        QQuickItem *status = app->waitForVisibleItem(u"statusText"_s);
        QVERIFY(status);
        QCOMPARE(status->property("text").toString(), u"НЕ ПОДКЛЮЧЕНО"_s);
        QCOMPARE(app->findItem(u"endDateText"_s)->property("text").toString(), u"Окончание подписки:\n31.12.2030"_s);
        app->saveScreenshot(u"vpn-05-server-chosen"_s);

        QVERIFY(switchOn(*app, state));
        QCOMPARE(app->findItem(u"vpnToggleButton"_s)->property("text").toString(), u"Откл"_s);
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy.socks"_s, u"port"_s), u"10807"_s);
        const qint64 corePid = state->core()->corePid();
        app->saveScreenshot(u"vpn-06-connected"_s);

        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_core->target().port()));
        QVERIFY2(fetched.value, qPrintable(fetched.error));
        QCOMPARE(*fetched.value, m_core->target().body());

        QVERIFY(app->click(app->findItem(u"vpnToggleButton"_s)));
        QTRY_COMPARE_WITH_TIMEOUT(state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(!state->isConnected());
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(corePid), 15000);
        QCOMPARE(proxyMode(), u"'none'"_s);
        QCOMPARE(app->findItem(u"vpnToggleButton"_s)->property("text").toString(), u"Вкл"_s);
        app->saveScreenshot(u"vpn-07-disconnected"_s);

        // Nothing secret reached the console on the way.
        const QString console = app->consoleLines().join(u'\n');
        QVERIFY(!console.contains(kKey));
        QVERIFY(!console.contains(kEmail));
        QVERIFY(!console.contains(m_core->userId()));
    }

    void keyRejectedOnSwitchingOn()
    {
        m_service->setKeyReply(kKey, FakeReply::detail(u"token key not found"_s));
        auto app = startClient(true, 1500ms);
        QVERIFY(app);
        VPNAppState *state = pageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(choose(*app, 0));
        QVERIFY(app->click(app->waitForVisibleItem(u"vpnToggleButton"_s)));
        QCOMPARE(dialogMessage(*app), u"Ваш ключ не активен"_s);
        QTRY_COMPARE_WITH_TIMEOUT(state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(state->isConnected());
        QCOMPARE(app->findItem(u"vpnToggleButton"_s)->property("text").toString(), u"Откл"_s);
        QVERIFY(!state->core()->isCoreRunning());
        QCOMPARE(proxyMode(), u"'none'"_s);
        app->saveScreenshot(u"vpn-08-key-rejected"_s);
        QVERIFY(closeDialog(*app));
    }

    void subscriptionExpired()
    {
        m_service->setEmailReply(kEmail, FakeReply::detail(u"subscription expired"_s));
        auto app = startClient(true, 1500ms);
        QVERIFY(app);
        QCOMPARE(dialogMessage(*app), u"Срок подписки истек"_s);
        QQuickItem *link = app->findItem(u"messageDialogLinkButton"_s);
        QVERIFY(link);
        QCOMPARE(link->property("text").toString(), u"Продлить"_s);
        VPNAppState *state = pageState(*app);
        QVERIFY(!state->hasServers());
        QVERIFY(!app->isShown(app->findItem(u"serverPicker"_s, 0)));
        app->saveScreenshot(u"vpn-09-subscription-expired"_s);
        QVERIFY(closeDialog(*app));
    }

    void serverChangeWhileOn()
    {
        auto app = startClient(true, 1500ms);
        QVERIFY(app);
        VPNAppState *state = pageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(choose(*app, 0));
        QVERIFY(switchOn(*app, state));
        const qint64 firstCore = state->core()->corePid();

        QStringList texts{state->statusText()};
        const QObject recording; // ends the recording with this function
        connect(state, &VPNAppState::rebuilt, &recording, [&] {
            if (texts.isEmpty() || texts.last() != state->statusText())
                texts.append(state->statusText());
        });
        QVERIFY(choose(*app, 1));
        // Stopped ("stop here"), then started again ("here" a second time) with the proxy back on.
        QTRY_VERIFY_WITH_TIMEOUT(app->countConsoleLines(u"stop here"_s) == 1 && app->countConsoleLines(u"here"_s) == 2
                                     && proxyMode() == u"'manual'"_s, 20000);
        QVERIFY(!isProcessAlive(firstCore));
        QVERIFY(state->core()->isCoreRunning());
        QTRY_COMPARE_WITH_TIMEOUT(texts, (QStringList{u"ПОДКЛЮЧЕНО"_s, u"НЕ ПОДКЛЮЧЕНО"_s, u"ПОДКЛЮЧЕНО"_s}), 5000);
        QVERIFY(state->isConnected());
        QCOMPARE(state->selectedServer().value(u"url_address"_s).toString(), u"localhost"_s);
        QFile config(state->core()->configFilePath());
        QVERIFY(config.open(QIODevice::ReadOnly));
        QVERIFY(config.readAll().contains("\"address\":\"localhost\""));
        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_core->target().port()));
        QVERIFY2(fetched.value, qPrintable(fetched.error));
        app->saveScreenshot(u"vpn-10-server-changed"_s);

        QVERIFY(app->click(app->findItem(u"vpnToggleButton"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(!state->core()->isCoreRunning() && proxyMode() == u"'none'"_s, 15000);
    }

    // "+" opens the add-key page over the tabs; leaving it reloads the data, the tunnel keeps running.
    void addKeyFromAppBarKeepsTheTunnel()
    {
        auto app = startClient(true, 1500ms);
        QVERIFY(app);
        VPNAppState *state = pageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(choose(*app, 0));
        QVERIFY(switchOn(*app, state));
        const qint64 corePid = state->core()->corePid();

        m_service->setEmailReply(kEmail, FakeReply::serverList({server(u"127.0.0.1"_s, u"Обновлённый"_s)}, u"01.01.2031"_s));
        QVERIFY(app->click(app->waitForVisibleItem(u"addKeyAction"_s)));
        QVERIFY(app->waitForVisibleItem(u"addKeyPage"_s, 15000));
        QVERIFY(AppHarness::waitForProperty(app->findObject(u"navigation"_s), "busy", false));
        QVERIFY(app->click(app->waitForVisibleItem(u"addKeyBackArrow"_s)));
        QTRY_COMPARE_WITH_TIMEOUT(state->statusText(), u"Не подключен"_s, 15000);
        QCOMPARE(state->endDate(), u"01.01.2031"_s);
        QVERIFY(state->isConnected());
        QVERIFY(isProcessAlive(corePid));
        QCOMPARE(proxyMode(), u"'manual'"_s);
        QVERIFY(app->waitForVisibleItem(u"vpnToggleButton"_s));
        app->saveScreenshot(u"vpn-12-back-from-add-key"_s);
    }

    void periodicRejection()
    {
        auto app = startClient(true, 1500ms);
        QVERIFY(app);
        VPNAppState *state = pageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(choose(*app, 0));
        QVERIFY(switchOn(*app, state));
        const qint64 corePid = state->core()->corePid();

        m_service->setKeyReply(kKey, FakeReply::detail(u"token key not found"_s));
        state->setKeyCheckInterval(200);
        QCOMPARE(dialogMessage(*app), u"Ваш ключ не активен"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!state->keyCheckActive(), 15000);
        QCOMPARE(state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        QVERIFY(state->isConnected());
        QVERIFY(!isProcessAlive(corePid));
        QCOMPARE(proxyMode(), u"'none'"_s);
        app->saveScreenshot(u"vpn-11-periodic-rejection"_s);
        QVERIFY(closeDialog(*app));
    }

    // Quitting while connected, in process: the host's guard over the harness's engine.
    void quitWhileConnectedLeavesProxyOff_data()
    {
        QTest::addColumn<int>("signalNumber"); // 0: the window is closed
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("window closed") << 0;
    }
    void quitWhileConnectedLeavesProxyOff()
    {
        QFETCH(int, signalNumber);
        auto app = startClient(true, 1500ms);
        QVERIFY(app);
        auto *controller = qobject_cast<engine::ViewController *>(app->messenger()->parent());
        QVERIFY(controller);
        host::ShutdownGuard guard(controller, app->window());
        QVERIFY(guard.watchSignals());
        VPNAppState *state = pageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(choose(*app, 0));
        QVERIFY(switchOn(*app, state));
        const qint64 corePid = state->core()->corePid();

        if (signalNumber)
            ::kill(::getpid(), signalNumber);
        else
            app->window()->close();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isDone(), 15000);
        // By the time the process may exit the core is gone and the proxy is off.
        QVERIFY(!isProcessAlive(corePid));
        QCOMPARE(proxyMode(), u"'none'"_s);
    }

    // The shipped executable: a SIGTERM ends it only after the page has switched the proxy off.
    void realClientSwitchesProxyOffOnSigterm()
    {
        const QString executable = QDir(qEnvironmentVariable("KORVEL_TEST_BINARY_DIR")).filePath(u"bin/korvel_vpn"_s);
        if (!QFile::exists(executable))
            QSKIP("korvel_vpn is not built");
        QTemporaryDir home;
        QVERIFY(QDir(home.path()).mkpath(u"Documents"_s));
        QFile info(QDir(home.path()).filePath(u"Documents/info.txt"_s));
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write(m_core->accessLink().toUtf8());
        info.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, home.path());
        environment.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u".config"_s));
        environment.insert(u"XDG_DATA_HOME"_s, home.filePath(u".local/share"_s));
        environment.insert(u"XDG_CACHE_HOME"_s, home.filePath(u".cache"_s));
        environment.remove(u"XDG_DOCUMENTS_DIR"_s);
        environment.insert(u"GSETTINGS_BACKEND"_s, u"keyfile"_s);
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        // A proxy left on (as by a tunnel): the client must switch it off on its way out.
        QVERIFY(gsettingsSet(u"org.gnome.system.proxy"_s, u"mode"_s, u"'manual'"_s, environment));

        QProcess client;
        client.setProcessEnvironment(environment);
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(executable);
        QVERIFY(client.waitForStarted(10000));
        QByteArray output;
        QVERIFY(QTest::qWaitFor([&] {
            output += client.readAll();
            return output.contains("_checkVpnActive=");
        }, 20000));

        ::kill(pid_t(client.processId()), SIGTERM);
        QVERIFY(client.waitForFinished(15000));
        output += client.readAll();
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        QVERIFY2(output.contains("stop here"), output.constData());
        QCOMPARE(gsettingsGet(u"org.gnome.system.proxy"_s, u"mode"_s, environment), u"'none'"_s);
    }
};

QTEST_MAIN(TestE2eVpnFlow)
#include "tst_e2e_vpn_flow.moc"
