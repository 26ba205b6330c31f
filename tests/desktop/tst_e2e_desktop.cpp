// The client living on the desktop, headless under Xvfb on a private session bus (dbus-run-session):
// stand-ins for the tray host and the notification service, the real core, the fake service over
// HTTPS and the desktop proxy settings in an isolated GSettings key file store. The client's tray
// item is read and clicked through StatusNotifierItem and com.canonical.dbusmenu as Plasma does.
#include "DesktopBus.h"
#include "ReadOnlyFolder.h"

#include "../vpn_page/ClientBed.h"
#include "RecordingSystemTunnel.h"
#include "ScopedLanguage.h"
#include "FakeService.h"
#include "ShutdownGuard.h"

#include "app_services.h"
#include "desktop/app_settings.h"
#include "desktop/desktop_integration.h"
#include "desktop/autostart.h"

#include <korvel/engine/ViewController.h>
#include <korvel/tunnel/core_routing.h>

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QQuickWindow>
#include <QTest>

#include <csignal>

#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

namespace {

const QString kKey = u"SUB-2026-0001"_s;
const QString kEmail = u"user@example.com"_s;
const QString kOpen = u"Открыть KORVEL VPN"_s;
const QString kAtLogin = u"Запускать при входе в систему"_s;
const QString kAtStart = u"Подключаться при запуске"_s;
const QString kToTray = u"Сворачивать в трей при закрытии окна"_s;
const QString kWholeSystem = u"Весь трафик через VPN"_s;
const QString kKillSwitch = u"Блокировать интернет без VPN"_s;
const QString kWholeSystemExplanation =
    u"Через VPN идут все программы, не только браузер; включение спросит пароль администратора."_s;
const QString kNoWholeSystem = u"Недоступно: на этой системе VPN работает только через настройки прокси."_s;
const QString kQuit = u"Выход"_s;

QString settingsPath(const AppHarness &app)
{
    return QDir(app.supportDirectory()).filePath(QString::fromLatin1(AppSettings::fileName));
}

// A `prepare` step: a settings file as an earlier run left it.
std::function<bool(AppHarness &)> withSettings(std::function<bool(AppHarness &)> before, QByteArray settings)
{
    return [before = std::move(before), settings](AppHarness &app) {
        if (before && !before(app))
            return false;
        QFile file(settingsPath(app));
        return file.open(QIODevice::WriteOnly) && file.write(settings) == settings.size();
    };
}

QJsonObject storedSettings(const AppHarness &app)
{
    QFile file(settingsPath(app));
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// The options page's switch of one setting, with the page shown.
QQuickItem *optionSwitch(AppHarness &app, const QString &key)
{
    QQuickItem *tab = app.waitForVisibleItem(u"bottomBarSettings"_s, 15000);
    if (!tab || !app.click(tab))
        return nullptr;
    return app.waitForVisibleItem(u"option_"_s + key);
}

// What a screen reader is told about an item: role, name and whether it is checked.
struct ReadOut
{
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    bool checkable = false;
    bool checked = false;
    QString description;
};

ReadOut readOut(QQuickItem *item)
{
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(item);
    if (!node)
        return {};
    const QAccessible::State state = node->state();
    return {node->role(), node->text(QAccessible::Name), bool(state.checkable), bool(state.checked),
            node->text(QAccessible::Description)};
}

// The options a test switches from the tray or the window, with their settings.json keys, as rows.
void addOptionRows()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("key");
    QTest::newRow("start at login") << kAtLogin << u"launchAtLogin"_s;
    QTest::newRow("connect at start") << kAtStart << u"connectAtStart"_s;
    QTest::newRow("close to tray") << kToTray << u"closeToTray"_s;
    QTest::newRow("whole system") << kWholeSystem << u"wholeSystem"_s;
}

} // namespace

class TestE2eDesktop : public QObject
{
    Q_OBJECT

    ClientBed m_bed;
    ServiceRound m_service{m_bed};
    std::unique_ptr<StandInTrayHost> m_trayHost;
    std::unique_ptr<StandInNotifications> m_notifications;

    // The privileged side is a stand-in that counts as installed, so the whole-system entries are
    // offered whether or not this machine has the helper; nothing here switches the mode on.
    Client startClient(const QByteArray &settings = {})
    {
        auto prepare = [stored = m_bed.storedKey(kKey)](AppHarness &app) {
            app.setSystemTunnel(std::make_unique<RecordingSystemTunnel>(true));
            return stored(app);
        };
        return m_bed.startClient(m_service->origin(), 1500ms, settings.isEmpty() ? prepare : withSettings(prepare, settings));
    }

    // A client whose privileged side of the whole-system mode is a stand-in, supported on this
    // platform or not. It is put in before the directory answers let the tray and the window be
    // made, so both see it from the start; no option here ever starts the real helper.
    Client startClientWithSystemTunnel(bool supported, RecordingSystemTunnel **tunnel)
    {
        auto prepare = [stored = m_bed.storedKey(kKey)](AppHarness &app) {
            app.holdDirectoryAnswers(true);
            return stored(app);
        };
        auto app = m_bed.startClient(m_service->origin(), 1500ms, prepare);
        if (!app)
            return app;
        auto standIn = std::make_unique<RecordingSystemTunnel>(supported);
        *tunnel = standIn.get();
        app->services()->setSystemTunnel(std::move(standIn));
        app->holdDirectoryAnswers(false);
        return app;
    }

    // The client's item, once it has registered with the stand-in tray host.
    std::optional<TrayItemReader> trayItem(const QString &quitLabel = kQuit)
    {
        if (!QTest::qWaitFor([this] { return !m_trayHost->items().isEmpty(); }, 15000))
            return std::nullopt;
        TrayItemReader reader(m_trayHost->items().constLast());
        // The menu is published a moment after the item; a sanitizer build's client still builds its
        // interface then and answers late.
        if (!QTest::qWaitFor([&reader, &quitLabel] { return reader.entry(quitLabel).has_value(); }, 45000))
            return std::nullopt;
        return reader;
    }

    // Connected to the first server through the page; the item's tooltip says so.
    bool connectFromPage(AppHarness &app, VPNAppState *state)
    {
        return state && QTest::qWaitFor([state] { return state->hasServers(); }, 15000) && chooseServer(app, 0)
            && switchOn(app, state, m_bed.proxy);
    }

private slots:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus: run under dbus-run-session");
        KORVEL_CLIENT_BED_SET_UP(m_bed);
    }

    void init()
    {
        m_service.start(kKey, kEmail, {serverRecord(u"127.0.0.1"_s, u"Локальный сервер"_s),
                                       serverRecord(u"localhost"_s, u"Второй сервер"_s)});
        m_trayHost = std::make_unique<StandInTrayHost>();
        QVERIFY(m_trayHost->start());
        m_notifications = std::make_unique<StandInNotifications>();
        QVERIFY(m_notifications->start());
    }

    void cleanup()
    {
        m_service.finish();
        m_trayHost.reset();
        m_notifications.reset();
    }

    // ---- Settings and the remembered server ---------------------------------------------------

    void rememberedServerAtStart_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("selected");  // empty: the hint shows
        QTest::addColumn<bool>("connects");
        QTest::newRow("remembered") << QByteArray("{\"lastServer\": \"localhost\"}") << u"localhost"_s << false;
        QTest::newRow("remembered, connect at start")
            << QByteArray("{\"lastServer\": \"localhost\", \"connectAtStart\": true}") << u"localhost"_s << true;
        QTest::newRow("not in the list")
            << QByteArray("{\"lastServer\": \"10.255.0.1\", \"connectAtStart\": true}") << QString() << false;
        QTest::newRow("nothing remembered") << QByteArray("{\"connectAtStart\": true}") << QString() << false;
    }
    void rememberedServerAtStart()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, selected);
        QFETCH(bool, connects);
        auto app = startClient(settings);
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        if (selected.isEmpty()) {
            QVERIFY(app->waitForVisibleItem(u"serverPickerHint"_s));
            QTest::qWait(500);
            QVERIFY(!state->hasSelectedServer());
            QVERIFY(!state->isConnected());
            QVERIFY(!app->isShown(app->findItem(u"vpnToggleButton"_s, 0)));
            return;
        }
        QTRY_VERIFY(state->hasSelectedServer());
        QCOMPARE(state->selectedServer().value(u"url_address"_s).toString(), selected);
        QVERIFY(app->waitForVisibleItem(u"statusText"_s));
        QVERIFY(app->waitForItemGone(u"serverPickerHint"_s));
        if (!connects) {
            QTest::qWait(500);
            QCOMPARE(state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
            QVERIFY(!state->isConnected());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(state->statusText() == u"ПОДКЛЮЧЕНО"_s && state->core()->isCoreRunning()
                                     && m_bed.proxy.mode() == u"'manual'"_s,
                                 20000);
        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_bed.core->target().port()));
        QVERIFY2(fetched.value, qPrintable(fetched.error));
        app->saveScreenshot(u"desktop-connected-at-start"_s);
    }

    // The choice is kept, and a restart finds it chosen again.
    void choiceSurvivesRestart()
    {
        QByteArray kept;
        {
            auto app = startClient();
            QVERIFY(app);
            VPNAppState *state = connectionPageState(*app);
            QVERIFY(state);
            QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
            QVERIFY(chooseServer(*app, 1));
            QTRY_COMPARE(storedSettings(*app).value(u"lastServer"_s).toString(), u"localhost"_s);
            QFile file(settingsPath(*app));
            QVERIFY(file.open(QIODevice::ReadOnly));
            kept = file.readAll();
        }
        // The next run finds the file as this one left it.
        auto app = startClient(kept);
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasSelectedServer(), 15000);
        QCOMPARE(state->selectedServer().value(u"url_address"_s).toString(), u"localhost"_s);
        QCOMPARE(state->selectedIndex(), 1);
    }

    // A settings file that cannot be used never holds up the start nor touches the key files.
    void badSettingsFileStartGoesOn_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::newRow("corrupt") << QByteArray("{\"closeToTray\": tr");
        QTest::newRow("oversized") << QByteArray(AppSettings::maxFileBytes + 1, ' ');
    }
    void badSettingsFileStartGoesOn()
    {
        QFETCH(QByteArray, settings);
        auto app = startClient(settings);
        QVERIFY(app);
        const QByteArray token = app->readDocumentsFile(u"token.txt"_s);
        const QByteArray info = app->readDocumentsFile(u"info.txt"_s);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QCOMPARE(app->consoleLines().filter(QRegularExpression(u"^Settings: "_s)).size(), 1);
        QCOMPARE(app->readDocumentsFile(u"token.txt"_s), token);
        QCOMPARE(app->readDocumentsFile(u"info.txt"_s), info);
        auto item = trayItem();
        QVERIFY(item);
        QVERIFY(!item->entry(kToTray)->checked);
    }

    // ---- The tray icon ------------------------------------------------------------------------

    void trayFollowsTheTunnel()
    {
        // A key check that takes a while, so "ПОДКЛЮЧЕНИЕ..." can be seen from the tray.
        m_service->setKeyReply(kKey, FakeReply::accepted(m_bed.core->accessLink()).withDelay(1500ms));
        auto app = startClient();
        QVERIFY(app);
        auto item = trayItem();
        QVERIFY(item);
        QCOMPARE(item->properties().value(u"Status"_s).toString(), u"Active"_s);

        QStringList labels; // as the tray host shows them: hidden entries left out
        for (const auto &entry : item->menu()) {
            if (entry.visible)
                labels << (entry.separator ? u"---"_s : entry.label);
        }
        QCOMPARE(labels, (QStringList{kOpen, u"Вкл"_s, u"---"_s, kAtLogin, kAtStart, kToTray, kWholeSystem, kKillSwitch, u"---"_s, kQuit}));
        QVERIFY(!item->entry(u"Вкл"_s)->enabled); // no server chosen yet
        for (const QString &option : {kAtLogin, kAtStart, kToTray, kWholeSystem, kKillSwitch})
            QVERIFY(item->entry(option)->checkable && !item->entry(option)->checked);
        QVERIFY(!item->entry(kKillSwitch)->enabled); // only with the whole-system mode
        QCOMPARE(item->toolTip(), u"KORVEL VPN: НЕ ПОДКЛЮЧЕНО"_s);
        const QByteArray offIcon = item->iconSignature();

        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(chooseServer(*app, 0));
        QTRY_VERIFY(item->entry(u"Вкл"_s)->enabled);

        QVERIFY(item->click(u"Вкл"_s));
        QTRY_COMPARE_WITH_TIMEOUT(item->toolTip(), u"KORVEL VPN: ПОДКЛЮЧЕНИЕ..."_s, 5000);
        const QByteArray connectingIcon = item->iconSignature();
        QTRY_COMPARE_WITH_TIMEOUT(item->toolTip(), u"KORVEL VPN: ПОДКЛЮЧЕНО — Локальный сервер\nРежим: только прокси"_s, 20000);
        const QByteArray connectedIcon = item->iconSignature();
        QVERIFY(state->core()->isCoreRunning());
        QCOMPARE(m_bed.proxy.mode(), u"'manual'"_s);
        QVERIFY(item->entry(u"Откл"_s));
        QVERIFY(offIcon != connectingIcon && connectingIcon != connectedIcon && offIcon != connectedIcon);
        // The page shows what the tray did, in its own words.
        QCOMPARE(app->findItem(u"vpnToggleButton"_s)->property("text").toString(), u"Откл"_s);

        const qint64 corePid = state->core()->corePid();
        QVERIFY(item->click(u"Откл"_s));
        QTRY_COMPARE_WITH_TIMEOUT(item->toolTip(), u"KORVEL VPN: НЕ ПОДКЛЮЧЕНО"_s, 15000);
        QCOMPARE(item->iconSignature(), offIcon);
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(corePid), 15000);
        QCOMPARE(m_bed.proxy.mode(), u"'none'"_s);
        QVERIFY(item->entry(u"Вкл"_s));
        // A switch-off the user asked for is no news.
        QTest::qWait(300);
        QVERIFY(m_notifications->received().isEmpty());
    }

    // "Мимо VPN" changed while the tunnel is on: the tunnel switches on again at once with the rules
    // (a new core on the same port, reading its routing file beside config.json), and the tooltip
    // and the status block say which rules are on; with every rule off again the file goes.
    void routingChangedWhileOnAppliesAtOnce()
    {
        auto app = startClient();
        QVERIFY(app);
        auto item = trayItem();
        QVERIFY(item);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(connectFromPage(*app, state));
        const QString connected = u"KORVEL VPN: ПОДКЛЮЧЕНО — Локальный сервер\nРежим: только прокси"_s;
        QTRY_COMPARE_WITH_TIMEOUT(item->toolTip(), connected, 5000);
        const QString routingFile =
            QFileInfo(state->core()->configFilePath()).dir().filePath(QString::fromLatin1(korvel::tunnel::kCoreRoutingFile));
        QVERIFY(!QFileInfo::exists(routingFile));
        AppSettings *settings = app->services()->desktop()->settings();

        struct Step
        {
            std::function<bool()> change;
            QString shown; // the status block's line; empty: none
            QByteArray inRules;
        };
        const QList<Step> steps{
            {[settings] { return settings->setRussianSitesDirect(true); }, u"Российские сайты — напрямую"_s,
             "\"domain:xn--p1ai\""},
            {[settings] { return settings->setOwnRoutingEntries({u"192.0.2.7"_s}); },
             u"Российские сайты, мои сайты и адреса — напрямую"_s, "\"192.0.2.7/32\""},
            {[settings] { return settings->setOnlyListedThroughVpn(true); },
             u"Через VPN только российские сайты и мои сайты и адреса"_s, "\"outboundTag\":\"direct\""},
            {[settings] { return settings->setRussianSitesDirect(false) && settings->setOwnRoutingEntries({}); },
             QString(), QByteArray()},
        };
        for (const Step &step : steps) {
            const qint64 before = state->core()->corePid();
            QElapsedTimer took;
            took.start();
            QVERIFY(step.change());
            QTRY_VERIFY_WITH_TIMEOUT(state->core()->isCoreRunning() && state->core()->corePid() != before
                                         && state->statusText() == status::connected,
                                     15000);
            qInfo("switched on again with the new rules in %lld ms", took.elapsed());
            QCOMPARE(m_bed.proxy.mode(), u"'manual'"_s);
            QTRY_COMPARE_WITH_TIMEOUT(item->toolTip(), step.shown.isEmpty() ? connected : connected + u'\n' + step.shown, 5000);
            QCOMPARE(state->routingText(), step.shown);
            QCOMPARE(app->findItem(u"routingText"_s)->property("visible").toBool(), !step.shown.isEmpty());
            QCOMPARE(QFileInfo::exists(routingFile), !step.inRules.isEmpty());
            if (!step.inRules.isEmpty()) {
                QFile rules(routingFile);
                QVERIFY(rules.open(QIODevice::ReadOnly));
                QVERIFY2(rules.readAll().contains(step.inRules), step.inRules.constData());
            }
        }
        QVERIFY(item->click(u"Откл"_s));
        QTRY_COMPARE_WITH_TIMEOUT(item->toolTip(), u"KORVEL VPN: НЕ ПОДКЛЮЧЕНО"_s, 15000);
    }

    // The menu and the tooltip in the desktop's language, as the tray host reads them.
    void trayInTheDesktopsLanguage_data()
    {
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<QStringList>("menu"); // off, with a server chosen
        QTest::addColumn<QStringList>("toolTips"); // off, connected
        QTest::addColumn<QString>("switchOff");
        QTest::newRow("Russian") << QByteArray("ru_RU.UTF-8")
                                 << QStringList{kOpen, u"Вкл"_s, u"---"_s, kAtLogin, kAtStart, kToTray, kWholeSystem, kKillSwitch, u"---"_s, kQuit}
                                 << QStringList{u"KORVEL VPN: НЕ ПОДКЛЮЧЕНО"_s,
                                                u"KORVEL VPN: ПОДКЛЮЧЕНО — Локальный сервер\nРежим: только прокси"_s}
                                 << u"Откл"_s;
        QTest::newRow("English") << QByteArray("en_US.UTF-8")
                                 << QStringList{u"Open KORVEL VPN"_s, u"Turn on"_s, u"---"_s, u"Start at login"_s,
                                                u"Connect on startup"_s, u"Keep running in the tray when closed"_s,
                                                u"All traffic through the VPN"_s, u"Block the internet without the VPN"_s,
                                                u"---"_s, u"Quit"_s}
                                 << QStringList{u"KORVEL VPN: Not connected"_s,
                                                u"KORVEL VPN: Connected — Локальный сервер\nMode: proxy only"_s}
                                 << u"Turn off"_s;
    }
    void trayInTheDesktopsLanguage()
    {
        QFETCH(QByteArray, lang);
        QFETCH(QStringList, menu);
        QFETCH(QStringList, toolTips);
        QFETCH(QString, switchOff);
        const ScopedLanguage language({{"LANG", lang}});
        auto app = startClient();
        QVERIFY(app);
        auto item = trayItem(menu.constLast());
        QVERIFY(item);
        const auto labels = [&item] {
            QStringList shown;
            for (const auto &entry : item->menu()) {
                if (entry.visible)
                    shown << (entry.separator ? u"---"_s : entry.label);
            }
            return shown;
        };
        QCOMPARE(labels(), menu);
        QCOMPARE(item->toolTip(), toolTips.at(0));

        VPNAppState *state = connectionPageState(*app);
        QVERIFY(connectFromPage(*app, state));
        QTRY_COMPARE_WITH_TIMEOUT(item->toolTip(), toolTips.at(1), 5000);
        QVERIFY(item->click(switchOff));
        QTRY_COMPARE_WITH_TIMEOUT(item->toolTip(), toolTips.at(0), 15000);
        QCOMPARE(labels(), menu);
    }

    // "Открыть KORVEL VPN" and a click on the icon bring a hidden window back.
    void trayShowsTheWindow()
    {
        auto app = startClient();
        QVERIFY(app);
        auto item = trayItem();
        QVERIFY(item);
        QQuickWindow *window = app->window();
        window->hide();
        QVERIFY(item->click(kOpen));
        QTRY_VERIFY(window->isVisible());
        window->hide();
        QVERIFY(item->activate());
        QTRY_VERIFY(window->isVisible());
    }

    void trayOptionsAreKept_data() { addOptionRows(); }
    void trayOptionsAreKept()
    {
        QFETCH(QString, label);
        QFETCH(QString, key);
        QFile::remove(autostart::entryPath());
        auto app = startClient();
        QVERIFY(app);
        auto item = trayItem();
        QVERIFY(item);
        QVERIFY(item->click(label));
        QTRY_VERIFY(item->entry(label)->checked);
        QCOMPARE(storedSettings(*app).value(key).toBool(), true);
        // Only the option clicked changed.
        for (const QString &other : {u"launchAtLogin"_s, u"connectAtStart"_s, u"closeToTray"_s, u"wholeSystem"_s})
            QCOMPARE(storedSettings(*app).value(other).toBool(), other == key);
        QCOMPARE(QFileInfo::exists(autostart::entryPath()), key == u"launchAtLogin"_s);

        QVERIFY(item->click(label));
        QTRY_VERIFY(!item->entry(label)->checked);
        QCOMPARE(storedSettings(*app).value(key).toBool(), false);
        QVERIFY(!QFileInfo::exists(autostart::entryPath()));
    }

    // ---- Closing the window and quitting ----------------------------------------------------

    void closeWithTrayOption_data()
    {
        QTest::addColumn<bool>("trayHost");
        QTest::newRow("tray host") << true;
        QTest::newRow("no tray host") << false;
    }
    void closeWithTrayOption()
    {
        QFETCH(bool, trayHost);
        if (!trayHost)
            m_trayHost.reset();
        auto app = startClient("{\"closeToTray\": true}");
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(connectFromPage(*app, state));
        auto *controller = qobject_cast<engine::ViewController *>(app->messenger()->parent());
        QVERIFY(controller);
        host::ShutdownGuard guard(controller, app->window());
        const qint64 corePid = state->core()->corePid();

        app->window()->close();
        if (trayHost) {
            QTRY_VERIFY(!app->window()->isVisible());
            QTest::qWait(500);
            QVERIFY(!guard.isDone());
            QVERIFY(isProcessAlive(corePid));
            QCOMPARE(m_bed.proxy.mode(), u"'manual'"_s);
            QVERIFY(state->keyCheckActive());
            const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_bed.core->target().port()));
            QVERIFY2(fetched.value, qPrintable(fetched.error));
            // "Выход" from the tray ends it the usual way.
            auto item = trayItem();
            QVERIFY(item);
            QVERIFY(item->click(kQuit));
        }
        QTRY_VERIFY_WITH_TIMEOUT(guard.isDone(), 15000);
        QVERIFY(!isProcessAlive(corePid));
        QCOMPARE(m_bed.proxy.mode(), u"'none'"_s);
    }

    // The shipped executable with "Сворачивать в трей при закрытии окна" on: the application's own end
    // (a signal, "Выход") still closes its window and ends it, proxy off.
    void shippedClientQuitsWithTrayOption_data()
    {
        QTest::addColumn<bool>("fromTray"); // else SIGTERM
        QTest::newRow("Выход") << true;
        QTest::newRow("SIGTERM") << false;
    }
    void shippedClientQuitsWithTrayOption()
    {
        QFETCH(bool, fromTray);
        const QString executable = shippedClientPath();
        if (!QFile::exists(executable))
            QSKIP("korvel_vpn is not built");
        QTemporaryDir home;
        const QString support = home.filePath(u".local/share/Korvel/korvel_vpn"_s);
        QVERIFY(QDir().mkpath(home.filePath(u"Documents"_s)) && QDir().mkpath(support));
        QFile info(home.filePath(u"Documents/info.txt"_s));
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write(m_bed.core->accessLink().toUtf8());
        info.close();
        QFile settings(QDir(support).filePath(QString::fromLatin1(AppSettings::fileName)));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("{\"closeToTray\": true}");
        settings.close();
        // A proxy left on (as by a tunnel): the client must switch it off on its way out.
        QVERIFY(m_bed.proxy.setMode(u"'manual'"_s));

        QProcess client;
        QProcessEnvironment environment = shippedClientEnvironment(home.path());
#ifdef __SANITIZE_ADDRESS__
        // The sanitizers unwind the stack at every allocation here (for the leak suppressions), and
        // with GCC 12's libgcc that deadlocks once Mesa's software GL has registered the unwind
        // tables of its generated code: the first unwind sorts them, allocating under the lock the
        // allocation's own unwind then waits for. The tray does not depend on how the window draws.
        environment.insert(u"QT_QUICK_BACKEND"_s, u"software"_s);
#endif
        client.setProcessEnvironment(environment);
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(executable);
        QVERIFY(client.waitForStarted(10000));
        auto item = trayItem();
        QVERIFY2(item, client.readAll().constData());
        // Tray hosts that list hidden items show the title: the product's name, not the executable's.
        QCOMPARE(item->properties().value(u"Title"_s).toString(), u"KORVEL VPN"_s);
        // The option is read from the support folder the client has always used.
        QCOMPARE(item->entry(kToTray)->checked, true);
        // Quit once the connection page is up: it is what switches the proxy off.
        QByteArray output;
        QVERIFY(QTest::qWaitFor([&] {
            output += client.readAll();
            return output.contains("_checkVpnActive=");
        }, 20000));
        if (fromTray)
            QVERIFY(item->click(kQuit));
        else
            ::kill(pid_t(client.processId()), SIGTERM);
        QVERIFY(client.waitForFinished(15000));
        output += client.readAll();
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        QVERIFY2(output.contains("stop here"), output.constData());
        QCOMPARE(m_bed.proxy.mode(), u"'none'"_s);
    }

    // ---- The options page -------------------------------------------------------------------

    void optionsPageSharesTheTrayOptions_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("fromWindow"); // else from the tray menu
        for (const bool fromWindow : {true, false}) {
            const char *where = fromWindow ? "window" : "tray";
            QTest::addRow("start at login, %s", where) << kAtLogin << u"launchAtLogin"_s << fromWindow;
            QTest::addRow("connect at start, %s", where) << kAtStart << u"connectAtStart"_s << fromWindow;
            QTest::addRow("close to tray, %s", where) << kToTray << u"closeToTray"_s << fromWindow;
            QTest::addRow("whole system, %s", where) << kWholeSystem << u"wholeSystem"_s << fromWindow;
        }
    }
    // Each option of the menu is a switch in the window, read by name, role and state; a change on
    // either side shows at once on the other and is the one setting. Switched while the tunnel is
    // off, none of them asks anything of the whole-system mode's privileged side.
    void optionsPageSharesTheTrayOptions()
    {
        QFETCH(QString, label);
        QFETCH(QString, key);
        QFETCH(bool, fromWindow);
        QFile::remove(autostart::entryPath());
        RecordingSystemTunnel *systemTunnel = nullptr;
        auto app = startClientWithSystemTunnel(true, &systemTunnel);
        QVERIFY(app);
        auto item = trayItem();
        QVERIFY(item);
        QQuickItem *control = optionSwitch(*app, key);
        QVERIFY(control);
        ReadOut shown = readOut(control);
        QCOMPARE(shown.role, QAccessible::CheckBox);
        QCOMPARE(shown.name, label);
        QVERIFY(shown.checkable && !shown.checked);
        QCOMPARE(control->property("text").toString(), label);
        QQuickItem *explanationItem = app->findItem(u"optionExplanation_"_s + key);
        const QString explanation = explanationItem->property("text").toString();
        QVERIFY(!explanation.isEmpty());
        QCOMPARE(shown.description, explanation);
        // Shown whole, also the long ones.
        QVERIFY(!explanationItem->property("truncated").toBool());

        for (const bool on : {true, false}) {
            if (fromWindow)
                QVERIFY(app->click(control));
            else
                QVERIFY(item->click(label));
            QTRY_COMPARE(item->entry(label)->checked, on);
            QTRY_COMPARE(control->property("checked").toBool(), on);
            QCOMPARE(readOut(control).checked, on);
            QCOMPARE(storedSettings(*app).value(key).toBool(), on);
            QCOMPARE(QFileInfo::exists(autostart::entryPath()), on && key == u"launchAtLogin"_s);
        }
        QVERIFY(!app->isShown(app->findItem(u"settingsError"_s, 0)));
        QCOMPARE(systemTunnel->calls(), QStringList());
    }

    void failedSaveShowsTheOldValue_data() { addOptionRows(); }
    // A setting that cannot be written stays as it was, in the window and in the menu, and the page
    // says why; the login entry is not left behind.
    void failedSaveShowsTheOldValue()
    {
        QFETCH(QString, label);
        QFETCH(QString, key);
        QFile::remove(autostart::entryPath());
        RecordingSystemTunnel *systemTunnel = nullptr;
        auto app = startClientWithSystemTunnel(true, &systemTunnel);
        QVERIFY(app);
        auto item = trayItem();
        QVERIFY(item);
        QQuickItem *control = optionSwitch(*app, key);
        QVERIFY(control);
        {
            ReadOnlyFolder readOnly(app->supportDirectory());
            if (!readOnly.holds())
                QSKIP("the support folder cannot be made read-only here");
            QVERIFY(app->click(control));
            QQuickItem *message = app->waitForVisibleItem(u"settingsError"_s);
            QVERIFY(message);
            QVERIFY(message->property("text").toString().startsWith(u"Не удалось"_s));
            QTRY_VERIFY(!control->property("checked").toBool());
            QVERIFY(!readOut(control).checked);
            QVERIFY(!item->entry(label)->checked);
            QVERIFY(!storedSettings(*app).value(key).toBool());
            QVERIFY(!QFileInfo::exists(autostart::entryPath()));
        }
        // Writable again: the next change is saved and the message goes.
        QVERIFY(app->click(control));
        QTRY_VERIFY(control->property("checked").toBool());
        QVERIFY(item->entry(label)->checked);
        QCOMPARE(storedSettings(*app).value(key).toBool(), true);
        QVERIFY(app->waitForItemGone(u"settingsError"_s));
    }

    // Without a tray host the window cannot go to the tray: the option says so and cannot be switched.
    void closeToTrayNeedsATrayHost()
    {
        m_trayHost.reset();
        auto app = startClient();
        QVERIFY(app);
        QQuickItem *control = optionSwitch(*app, u"closeToTray"_s);
        QVERIFY(control);
        QTRY_VERIFY(!control->isEnabled());
        const QString reason = u"Недоступно: рабочий стол не показывает значки в трее."_s;
        QCOMPARE(app->findItem(u"optionExplanation_closeToTray"_s)->property("text").toString(), reason);
        // Qt Quick 6.4 tells a screen reader nothing of "disabled": the reason is read with the name.
        QCOMPARE(readOut(control).description, reason);
        QVERIFY(!app->click(control) || !control->property("checked").toBool());
        QVERIFY(!storedSettings(*app).value(u"closeToTray"_s).toBool());
        // The other options still work.
        QQuickItem *other = app->findItem(u"option_connectAtStart"_s);
        QVERIFY(other && other->isEnabled());
    }

    void wholeSystemFollowsThePlatform_data()
    {
        QTest::addColumn<bool>("supported");
        QTest::newRow("Linux") << true;
        QTest::newRow("no whole-system mode (macOS)") << false;
    }
    // Where the platform has the mode the option is offered in the window and the menu with its
    // explanation; where it has none the window shows it disabled with the reason, it cannot be
    // switched on from there, and the menu does not offer it.
    void wholeSystemFollowsThePlatform()
    {
        QFETCH(bool, supported);
        RecordingSystemTunnel *systemTunnel = nullptr;
        auto app = startClientWithSystemTunnel(supported, &systemTunnel);
        QVERIFY(app);
        auto item = trayItem();
        QVERIFY(item);
        QQuickItem *control = optionSwitch(*app, u"wholeSystem"_s);
        QVERIFY(control);
        QCOMPARE(control->isEnabled(), supported);
        const QString explanation = supported ? kWholeSystemExplanation : kNoWholeSystem;
        QCOMPARE(app->findItem(u"optionExplanation_wholeSystem"_s)->property("text").toString(), explanation);
        const ReadOut shown = readOut(control);
        QCOMPARE(shown.name, kWholeSystem);
        QCOMPARE(shown.description, explanation);
        const auto entry = item->entry(kWholeSystem);
        QCOMPARE(entry.has_value() && entry->visible, supported);

        // A disabled switch takes the click and stays off (the change would be made within it).
        QVERIFY(app->click(control));
        QTRY_COMPARE(control->property("checked").toBool(), supported);
        QCOMPARE(storedSettings(*app).value(u"wholeSystem"_s).toBool(), supported);
        if (supported)
            QTRY_VERIFY(item->entry(kWholeSystem)->checked);
        QCOMPARE(systemTunnel->calls(), QStringList());
    }

    // ---- Notifications ---------------------------------------------------------------------

    void unrequestedDropNotifiesOnce_data()
    {
        QTest::addColumn<bool>("killCore"); // else the periodic check rejects the key
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("body");
        const QString russian = u"KORVEL VPN: НЕ ПОДКЛЮЧЕНО"_s;
        const QString english = u"KORVEL VPN: Disconnected"_s;
        QTest::newRow("core ended") << true << QByteArray("ru_RU.UTF-8") << russian << u"Соединение прервалось: VPN отключён."_s;
        QTest::newRow("key rejected") << false << QByteArray("ru_RU.UTF-8") << russian << u"Ваш ключ не активен"_s;
        QTest::newRow("core ended, English desktop")
            << true << QByteArray("en_US.UTF-8") << english << u"The connection dropped. The VPN is off."_s;
        QTest::newRow("key rejected, English desktop")
            << false << QByteArray("en_GB.UTF-8") << english << u"Your key is not active"_s;
    }
    void unrequestedDropNotifiesOnce()
    {
        QFETCH(bool, killCore);
        QFETCH(QByteArray, lang);
        QFETCH(QString, summary);
        QFETCH(QString, body);
        const ScopedLanguage language({{"LANG", lang}});
        auto app = startClient();
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(connectFromPage(*app, state));
        QVERIFY(m_notifications->received().isEmpty()); // none while starting
        const qint64 corePid = state->core()->corePid();

        if (killCore) {
            ::kill(pid_t(corePid), SIGKILL);
        } else {
            m_service->setKeyReply(kKey, FakeReply::detail(u"token key not found"_s));
            state->setKeyCheckInterval(200);
        }
        QTRY_COMPARE_WITH_TIMEOUT(state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications->received().size(), 1, 5000);
        QTest::qWait(1000);
        QCOMPARE(m_notifications->received().size(), 1);
        const auto notification = m_notifications->received().constFirst();
        QCOMPARE(notification.appName, u"KORVEL VPN"_s);
        QCOMPARE(notification.summary, summary);
        QCOMPARE(notification.body, body);
        QCOMPARE(m_bed.proxy.mode(), u"'none'"_s);
        if (!killCore)
            QVERIFY(closeDialog(*app));
    }
};

QTEST_MAIN(TestE2eDesktop)
#include "tst_e2e_desktop.moc"
