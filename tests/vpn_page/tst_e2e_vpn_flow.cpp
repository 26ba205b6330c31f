// The whole client, headless: App run by the harness with the real core (v2ray behind the xray
// adapter), a VLESS+TLS server and an HTTP target on 127.0.0.1, the fake service over HTTPS, and the
// desktop proxy settings in an isolated GSettings key file store. Screenshots of each state go to
// ${KORVEL_TEST_BINARY_DIR}/screenshots/.
#include "ClientBed.h"
#include "FakeService.h"
#include "ShutdownGuard.h"

#include <korvel/engine/ViewController.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

namespace {

const QString kKey = u"SUB-2026-0001"_s;
const QString kEmail = u"user@example.com"_s;

} // namespace

class TestE2eVpnFlow : public QObject
{
    Q_OBJECT

    ClientBed m_bed;
    std::unique_ptr<FakeService> m_service;

    [[nodiscard]] QString proxyMode() const { return m_bed.proxy.mode(); }

    Client startClient(bool keyStored, std::chrono::milliseconds splash = 50ms)
    {
        return m_bed.startClient(m_service->origin(), splash, keyStored ? m_bed.storedKey(kKey) : nullptr);
    }

    // A client with a stored key, switched on to the first server; nullptr when it did not get there.
    Client connectedClient()
    {
        auto app = startClient(true, 1500ms);
        VPNAppState *state = app ? connectionPageState(*app) : nullptr;
        if (!state || !QTest::qWaitFor([state] { return state->hasServers(); }, 15000))
            return nullptr;
        if (!chooseServer(*app, 0) || !switchOn(*app, state, m_bed.proxy))
            return nullptr;
        return app;
    }

private slots:
    void initTestCase()
    {
        KORVEL_CLIENT_BED_SET_UP(m_bed);
    }

    void init()
    {
        QVERIFY(m_bed.proxy.setMode(u"'none'"_s));
        m_service = m_bed.startService(kKey, kEmail, {serverRecord(u"127.0.0.1"_s, u"Локальный сервер"_s),
                                                      serverRecord(u"localhost"_s, u"Второй сервер"_s)});
        QVERIFY(m_service);
    }

    void cleanup()
    {
        // A page disposed with the harness finishes its stop before the next test begins.
        QTRY_COMPARE_WITH_TIMEOUT(AppHarness::runningCoreOperations(), 0, 15000);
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

        QVERIFY(waitForAddKeyPage(*app));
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

        VPNAppState *state = connectionPageState(*app);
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

        QVERIFY(switchOn(*app, state, m_bed.proxy));
        QCOMPARE(app->findItem(u"vpnToggleButton"_s)->property("text").toString(), u"Откл"_s);
        QCOMPARE(m_bed.proxy.get(u"org.gnome.system.proxy.socks"_s, u"port"_s), u"10807"_s);
        const qint64 corePid = state->core()->corePid();
        app->saveScreenshot(u"vpn-06-connected"_s);

        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_bed.core->target().port()));
        QVERIFY2(fetched.value, qPrintable(fetched.error));
        QCOMPARE(*fetched.value, m_bed.core->target().body());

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
        QVERIFY(!console.contains(m_bed.core->userId()));
    }

    // The first day with the keyboard alone (Tab, Space, Enter, arrows): key added, server chosen,
    // switched on (a page fetched through the tunnel), switched off; the tabs and the about page's
    // links reached. Every control reached shows that it has the focus.
    void keyboardOnlyFirstDay()
    {
        auto app = startClient(false);
        QVERIFY(app);
        QVERIFY(app->waitForVisibleItem(u"welcomeHaveKeyButton"_s, 15000));
        const auto focusShown = [&app](const QString &name) {
            QQuickItem *item = app->findItem(name, 0);
            return item && item->hasActiveFocus() && app->isShown(item)
                && (item->property("visualFocus").toBool() || item->inherits("QQuickTextInput"));
        };

        QVERIFY(tabTo(*app, u"welcomeHaveKeyButton"_s));
        QVERIFY(tabTo(*app, u"welcomeNoKeyButton"_s));
        QVERIFY(focusShown(u"welcomeNoKeyButton"_s));
        QVERIFY(tabTo(*app, u"welcomeHaveKeyButton"_s));
        QVERIFY(focusShown(u"welcomeHaveKeyButton"_s));
        app->pressKey(Qt::Key_Space);
        QVERIFY(waitForAddKeyPage(*app));

        // The field has the focus once the page is in; Tab goes on to "Назад" and "Продолжить", which
        // the page scrolls into view below the scanner area.
        QTRY_COMPARE(focusedName(*app), u"keyField"_s);
        QVERIFY(app->typeText(app->findItem(u"keyField"_s), kKey));
        QStringList passed;
        QVERIFY(tabTo(*app, u"addKeyContinueButton"_s, &passed));
        QVERIFY2(passed.contains(u"addKeyBackButton"_s), qPrintable(passed.join(u", "_s)));
        QVERIFY(focusShown(u"addKeyContinueButton"_s));
        app->saveScreenshot(u"vpn-keyboard-01-continue-focused"_s);
        app->pressKey(Qt::Key_Space);

        // The dialog opens with "ОК" focused: Enter closes it.
        QCOMPARE(dialogMessage(*app), u"Ключ успешно принят! 🎉 Поздравляем! Теперь вы можете пользоваться VPN без ограничений."_s);
        const QPointer<QObject> dialog = app->findObject(u"messageDialog"_s);
        QTRY_COMPARE(focusedName(*app), u"messageDialogOkButton"_s);
        app->pressKey(Qt::Key_Return);
        QTRY_VERIFY(!dialog || !dialog->property("visible").toBool());

        // The picker opens with Space; an arrow and Enter choose in the open list.
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(tabTo(*app, u"serverPicker"_s));
        QVERIFY(focusShown(u"serverPicker"_s));
        app->pressKey(Qt::Key_Space);
        QVERIFY(app->waitForVisibleItem(u"serverEntry0"_s));
        // "Самый быстрый сервер" comes first (highlighted as the list opens), the first server next.
        app->pressKey(Qt::Key_Down);
        app->pressKey(Qt::Key_Up);
        app->pressKey(Qt::Key_Down);
        app->saveScreenshot(u"vpn-keyboard-02-picker-open"_s);
        app->pressKey(Qt::Key_Return);
        QTRY_VERIFY(state->hasSelectedServer());
        QCOMPARE(state->selectedServer().value(u"url_address"_s).toString(), u"127.0.0.1"_s);

        // On with Space on the round button, through the tunnel, then off again.
        QVERIFY(tabTo(*app, u"vpnToggleButton"_s));
        QVERIFY(focusShown(u"vpnToggleButton"_s));
        app->pressKey(Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(state->statusText() == u"ПОДКЛЮЧЕНО"_s && state->core()->isCoreRunning()
                                     && proxyMode() == u"'manual'"_s, 20000);
        app->saveScreenshot(u"vpn-keyboard-03-connected"_s);
        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_bed.core->target().port()));
        QVERIFY2(fetched.value, qPrintable(fetched.error));
        QCOMPARE(*fetched.value, m_bed.core->target().body());
        QVERIFY(focusShown(u"vpnToggleButton"_s));
        app->pressKey(Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(state->statusText() == u"НЕ ПОДКЛЮЧЕНО"_s && !state->core()->isCoreRunning()
                                     && proxyMode() == u"'none'"_s, 15000);

        // The tabs and the about page's links.
        QVERIFY(tabTo(*app, u"bottomBarAbout"_s));
        QVERIFY(focusShown(u"bottomBarAbout"_s));
        app->pressKey(Qt::Key_Space);
        QVERIFY(app->waitForVisibleItem(u"aboutTitle"_s));
        QVERIFY(tabTo(*app, u"aboutLink_policy"_s));
        QVERIFY(focusShown(u"aboutLink_policy"_s));
        app->saveScreenshot(u"vpn-keyboard-04-about-link"_s);
        app->pressKey(Qt::Key_Return);
        QTRY_COMPARE(app->launchedUrls().size(), 1);
        QVERIFY(app->launchedUrls().first().endsWith(u"/useragreement"_s));
        // "Настройки": an option switched with Space, and read back as a screen reader reads it.
        QVERIFY(tabTo(*app, u"bottomBarSettings"_s));
        QVERIFY(focusShown(u"bottomBarSettings"_s));
        app->pressKey(Qt::Key_Space);
        QVERIFY(tabTo(*app, u"option_connectAtStart"_s));
        QVERIFY(focusShown(u"option_connectAtStart"_s));
        QQuickItem *option = app->findItem(u"option_connectAtStart"_s);
        QVERIFY(!option->property("checked").toBool());
        app->pressKey(Qt::Key_Space);
        QTRY_VERIFY(option->property("checked").toBool());
        QAccessibleInterface *read = QAccessible::queryAccessibleInterface(option);
        QVERIFY(read);
        QCOMPARE(read->role(), QAccessible::CheckBox);
        QCOMPARE(read->text(QAccessible::Name), u"Подключаться при запуске"_s);
        QVERIFY(read->state().checked);
        app->saveScreenshot(u"vpn-keyboard-05-settings"_s);
        app->pressKey(Qt::Key_Return);
        QTRY_VERIFY(!option->property("checked").toBool());
        QVERIFY(!read->state().checked);

        QVERIFY(tabTo(*app, u"bottomBarVpn"_s));
        app->pressKey(Qt::Key_Space);
        QVERIFY(app->waitForVisibleItem(u"vpnToggleButton"_s));
    }

    void keyRejectedOnSwitchingOn()
    {
        m_service->setKeyReply(kKey, FakeReply::detail(u"token key not found"_s));
        auto app = startClient(true, 1500ms);
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(chooseServer(*app, 0));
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
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(!state->hasServers());
        QVERIFY(!app->isShown(app->findItem(u"serverPicker"_s, 0)));
        app->saveScreenshot(u"vpn-09-subscription-expired"_s);
        QVERIFY(closeDialog(*app));
    }

    void serverChangeWhileOn()
    {
        auto app = connectedClient();
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        const qint64 firstCore = state->core()->corePid();

        QStringList texts{state->statusText()};
        const QObject recording; // ends the recording with this function
        connect(state, &VPNAppState::rebuilt, &recording, [&] {
            if (texts.isEmpty() || texts.last() != state->statusText())
                texts.append(state->statusText());
        });
        QVERIFY(chooseServer(*app, 1));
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
        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_bed.core->target().port()));
        QVERIFY2(fetched.value, qPrintable(fetched.error));
        app->saveScreenshot(u"vpn-10-server-changed"_s);

        QVERIFY(app->click(app->findItem(u"vpnToggleButton"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(!state->core()->isCoreRunning() && proxyMode() == u"'none'"_s, 15000);
    }

    // "+" opens the add-key page over the tabs; leaving it reloads the data, the tunnel keeps running.
    void addKeyFromAppBarKeepsTheTunnel()
    {
        auto app = connectedClient();
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        const qint64 corePid = state->core()->corePid();

        m_service->setEmailReply(kEmail, FakeReply::serverList({serverRecord(u"127.0.0.1"_s, u"Обновлённый"_s)}, u"01.01.2031"_s));
        QVERIFY(app->click(app->waitForVisibleItem(u"addKeyAction"_s)));
        QVERIFY(waitForAddKeyPage(*app));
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
        auto app = connectedClient();
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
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
        auto app = connectedClient();
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        auto *controller = qobject_cast<engine::ViewController *>(app->messenger()->parent());
        QVERIFY(controller);
        host::ShutdownGuard guard(controller, app->window());
        QVERIFY(guard.watchSignals());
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
        const QString executable = shippedClientPath();
        if (!QFile::exists(executable))
            QSKIP("korvel_vpn is not built");
        QTemporaryDir home;
        QVERIFY(QDir(home.path()).mkpath(u"Documents"_s));
        QFile info(QDir(home.path()).filePath(u"Documents/info.txt"_s));
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write(m_bed.core->accessLink().toUtf8());
        info.close();

        // A proxy left on (as by a tunnel): the client must switch it off on its way out.
        QVERIFY(m_bed.proxy.setMode(u"'manual'"_s));

        QProcess client;
        client.setProcessEnvironment(shippedClientEnvironment(home.path()));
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
        QCOMPARE(proxyMode(), u"'none'"_s);
    }
};

QTEST_MAIN(TestE2eVpnFlow)
#include "tst_e2e_vpn_flow.moc"
