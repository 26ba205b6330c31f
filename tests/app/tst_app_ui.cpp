// Headless runs of the whole client through the harness: the root screen's views, the bottom bar,
// the about page, and screenshots of each under the build folder.
#include "AppHarness.h"

#include "app_services.h"
#include "main_screen_state.h"

#include <QDir>
#include <QProcess>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::MainScreenState;
using korvel::test::AppHarness;

class TestAppUi : public QObject
{
    Q_OBJECT

private slots:
    void startsWithSplashThenWelcomeWithoutKey();
    void showsTabbedViewWithStoredKey();
    void welcomeButtonsOpenAddKeyPageAndSite();
    void splashComesBeforeTheStartupSteps();
    void withoutWindowFacilityTheWindowStaysEmpty();
    void tabsKeepBothPagesAlive();
    void tabPagesAreMadeWhenFirstChosen_data();
    void tabPagesAreMadeWhenFirstChosen();
    void connectionPageDrawsNoLayer();
    void aboutPageButtonsOpenTheirTargets();
    void optionSwitchesShowTheirKnob();
    void windowSettingsAreRequestedInOrder();
    void failedWindowRequestStopsTheRest();
    void failedWindowRequestStopsTheRest_data();
    void controlsStayMaterial_data();
    void controlsStayMaterial();
    void materialProbe();
};

void TestAppUi::startsWithSplashThenWelcomeWithoutKey()
{
    AppHarness app;
    app.setRootScreenTimers(1500ms, 20ms);
    QVERIFY(app.start());

    QQuickItem *animation = app.waitForVisibleItem(u"splashAnimation"_s);
    QVERIFY(animation);
    QCOMPARE(animation->width(), 400.0);
    QVERIFY(app.waitForVisibleItem(u"splashLogo"_s));
    QVERIFY(app.waitForConsoleLine(u"hasKey=false"_s));
    // The window settings arrive; the screenshot shows the window at its final size.
    QTRY_COMPARE(app.window()->size(), QSize(600, 610));
    AppHarness::wait(300);
    QVERIFY(!app.saveScreenshot(u"splash"_s).isEmpty());
    QVERIFY(!app.findItem(u"bottomBar"_s, 0));

    QVERIFY(app.waitForVisibleItem(u"welcomeHaveKeyButton"_s));
    QVERIFY(app.waitForVisibleItem(u"welcomeNoKeyButton"_s));
    // The splash and its animation are gone for good.
    QVERIFY(!app.findItem(u"splashAnimation"_s, 0));
    QVERIFY(!app.findItem(u"bottomBar"_s, 0));
    QVERIFY(!app.saveScreenshot(u"welcome"_s).isEmpty());
}

void TestAppUi::showsTabbedViewWithStoredKey()
{
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    QVERIFY(app.writeDocumentsFile(u"info.txt"_s, "vless://id@ip_server:443?type=tcp#user@example.com"));
    QVERIFY(app.start());
    QVERIFY(app.waitForVisibleItem(u"bottomBar"_s));
    QVERIFY(app.waitForVisibleItem(u"vpnPage"_s));
    QTRY_COMPARE(app.window()->size(), QSize(600, 610));
    AppHarness::wait(100);
    QVERIFY(!app.saveScreenshot(u"tabbed"_s).isEmpty());
    QVERIFY(!app.findItem(u"welcomeHaveKeyButton"_s, 0));
}

void TestAppUi::welcomeButtonsOpenAddKeyPageAndSite()
{
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    QVERIFY(app.start());

    QQuickItem *noKey = app.waitForVisibleItem(u"welcomeNoKeyButton"_s);
    QVERIFY(app.click(noKey));
    const QString site = app.services()->siteOrigin();
    const QString link = site + u"/#:~:text=%D0%92%D1%8B%D0%B1%D0%B5%D1%80%D0%B8%D1%82%D0%B5%20%D1%82%D0%B0%D1%80%D0%B8%D1%84%20KorvelVPN"_s;
    QTRY_COMPARE(app.launchedUrls(), QStringList{link});
    QVERIFY(app.waitForConsoleLine(u"url2="_s + link));
    // The welcome screen stays.
    QVERIFY(app.waitForVisibleItem(u"welcomeHaveKeyButton"_s));

    auto *navigation = qobject_cast<QQuickItem *>(app.findObject(u"navigation"_s));
    QVERIFY(navigation);
    QVERIFY(app.click(app.findItem(u"welcomeHaveKeyButton"_s)));
    QTRY_COMPARE(navigation->property("depth").toInt(), 2);
    QVERIFY(!app.findItem(u"bottomBar"_s, 0));

    // Leaving the add-key page without a key still leads to the tabbed view.
    QQmlExpression pop(qmlContext(navigation), navigation, u"pop()"_s);
    pop.evaluate();
    QTRY_COMPARE(navigation->property("depth").toInt(), 1);
    QVERIFY(app.waitForVisibleItem(u"bottomBar"_s));
    QVERIFY(app.waitForConsoleLine(u"hasKey=true"_s));
}

// The splash is made before the start-up steps (the window facility, the recovery after an unclean
// end, which asks for the support folder), so the window's first frame shows it; no page, nothing
// that could connect, exists until those steps are done.
void TestAppUi::splashComesBeforeTheStartupSteps()
{
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    app.holdDirectoryAnswers(true);
    QVERIFY(app.start());
    QVERIFY(app.findItem(u"splashLogo"_s, 0));
    AppHarness::wait(300); // far longer than the splash phase
    QVERIFY(app.waitForVisibleItem(u"splashLogo"_s, 0));
    QVERIFY(!app.findObject(u"mainScreenState"_s, 0));
    QCOMPARE(app.services()->startupFinished(), false);

    app.releaseDirectoryAnswers();
    app.holdDirectoryAnswers(false);
    QVERIFY(app.waitForConsoleLine(u"hasKey=false"_s));
    QVERIFY(app.waitForVisibleItem(u"welcomeHaveKeyButton"_s));
    QVERIFY(!app.findItem(u"splashLogo"_s, 0));
}

// A window facility that fails takes the splash with it: the window stays empty and no page comes.
void TestAppUi::withoutWindowFacilityTheWindowStaysEmpty()
{
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    app.failWindowRequest(u"ensureInitialized"_s);
    QVERIFY(app.start());
    QVERIFY(app.waitForConsoleLineStartingWith(u"Unhandled exception: "_s));
    QVERIFY(app.waitForItemGone(u"splashLogo"_s));
    AppHarness::wait(300);
    QVERIFY(!app.findObject(u"mainScreenState"_s, 0));
    QCOMPARE(app.windowRequestMethods(), QStringList{u"ensureInitialized"_s});
}

void TestAppUi::tabsKeepBothPagesAlive()
{
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    QVERIFY(app.writeDocumentsFile(u"info.txt"_s, "vless://link"));
    QVERIFY(app.start());

    QPointer<QQuickItem> vpnPage = app.waitForVisibleItem(u"vpnPage"_s);
    QVERIFY(vpnPage);
    QVERIFY(app.click(app.waitForVisibleItem(u"bottomBarAbout"_s)));
    QVERIFY(app.waitForVisibleItem(u"aboutPage"_s));
    QVERIFY(app.waitForItemGone(u"vpnPage"_s));
    QVERIFY(vpnPage);
    QTRY_COMPARE(app.window()->size(), QSize(600, 610));
    AppHarness::wait(100);
    QVERIFY(!app.saveScreenshot(u"about"_s).isEmpty());

    QVERIFY(app.click(app.findItem(u"bottomBarVpn"_s)));
    QVERIFY(app.waitForVisibleItem(u"vpnPage"_s));
    QCOMPARE(app.findItem(u"vpnPage"_s), vpnPage.data());
}

// The about and options pages are made the first time their tab is chosen, then kept: a client
// that stays on its connection page holds neither.
void TestAppUi::tabPagesAreMadeWhenFirstChosen_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("firstControl");
    QTest::newRow("about") << u"bottomBarAbout"_s << u"aboutPage"_s << u"aboutLink_telegram"_s;
    QTest::newRow("options") << u"bottomBarSettings"_s << u"settingsPage"_s << u"option_connectAtStart"_s;
}

void TestAppUi::tabPagesAreMadeWhenFirstChosen()
{
    QFETCH(QString, tab);
    QFETCH(QString, page);
    QFETCH(QString, firstControl);
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    QVERIFY(app.writeDocumentsFile(u"info.txt"_s, "vless://link"));
    QVERIFY(app.start());
    QVERIFY(app.waitForVisibleItem(u"vpnPage"_s));
    QVERIFY(!app.findObject(page, 0));
    QVERIFY(!app.findObject(firstControl, 0));

    QVERIFY(app.click(app.findItem(tab)));
    const QPointer<QQuickItem> made = app.waitForVisibleItem(page);
    QVERIFY(made);
    QVERIFY(app.waitForVisibleItem(firstControl));

    QVERIFY(app.click(app.findItem(u"bottomBarVpn"_s)));
    QVERIFY(app.waitForVisibleItem(u"vpnPage"_s));
    QVERIFY(made);
    QVERIFY(!made->isVisible());
    QVERIFY(app.click(app.findItem(tab)));
    QVERIFY(app.waitForVisibleItem(page));
    QCOMPARE(app.findItem(page, 0), made.data());
}

// Nothing on the connection page is drawn through a layer (an off-screen copy of the item, kept for
// as long as the page lives: the picker's Material shadow alone held about 1 MB).
void TestAppUi::connectionPageDrawsNoLayer()
{
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    QVERIFY(app.writeDocumentsFile(u"info.txt"_s, "vless://link"));
    QVERIFY(app.start());
    QQuickItem *page = app.waitForVisibleItem(u"vpnPage"_s);
    QVERIFY(page);
    QList<QQuickItem *> pending{page};
    QStringList layered;
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeLast();
        const auto *layer = qvariant_cast<QObject *>(item->property("layer"));
        if (layer && layer->property("enabled").toBool()) {
            QString path;
            for (const QQuickItem *at = item; at && at != page; at = at->parentItem())
                path += (at->objectName().isEmpty() ? QString::fromLatin1(at->metaObject()->className()) : at->objectName())
                    + u" < "_s;
            layered << path;
        }
        pending << item->childItems();
    }
    QVERIFY2(layered.isEmpty(), qPrintable(layered.join(u"\n"_s)));
}

void TestAppUi::aboutPageButtonsOpenTheirTargets()
{
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    QVERIFY(app.writeDocumentsFile(u"info.txt"_s, "vless://link"));
    QVERIFY(app.start());
    QVERIFY(app.click(app.waitForVisibleItem(u"bottomBarAbout"_s)));
    QVERIFY(app.waitForVisibleItem(u"aboutTitle"_s));

    const QString site = app.services()->siteOrigin();
    const QStringList names{u"telegram"_s, u"email"_s, u"person"_s, u"privacy_tip"_s, u"policy"_s};
    for (const QString &name : names) {
        QQuickItem *button = app.waitForVisibleItem(u"aboutLink_"_s + name);
        QVERIFY2(button, qPrintable(name));
        // The window is small: scroll the button into view before pressing it.
        auto *flick = qobject_cast<QQuickItem *>(app.findObject(u"aboutScroll"_s));
        QVERIFY(flick);
        const QPointF inFlick = button->mapToItem(flick, QPointF(0, 0));
        if (inFlick.y() + button->height() > flick->height())
            flick->setProperty("contentY", flick->property("contentY").toReal() + inFlick.y() + button->height() - flick->height());
        QVERIFY(app.click(button));
    }
    QTRY_COMPARE(app.launchedUrls().size(), 5);
    QCOMPARE(app.launchedUrls().at(2), site + u"/login"_s);
    QCOMPARE(app.launchedUrls().at(3), site + u"/privacy"_s);
    QCOMPARE(app.launchedUrls().at(4), site + u"/useragreement"_s);
    QVERIFY(app.launchedUrls().at(0).startsWith(u"https://t.me/"_s));
    QVERIFY(app.launchedUrls().at(1).startsWith(u"mailto:"_s));
}

// Off and on, each switch of the options page shows its knob, whatever draws the scene (these runs
// draw it in software): the pixel at the knob's centre has the knob's colour, not the track's.
void TestAppUi::optionSwitchesShowTheirKnob()
{
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    QVERIFY(app.writeDocumentsFile(u"info.txt"_s, "vless://link"));
    QVERIFY(app.start());
    QVERIFY(app.click(app.waitForVisibleItem(u"bottomBarSettings"_s)));
    QQuickItem *control = app.waitForVisibleItem(u"option_connectAtStart"_s);
    QVERIFY(control);
    auto *indicator = control->property("indicator").value<QQuickItem *>();
    auto *handle = indicator ? indicator->property("handle").value<QQuickItem *>() : nullptr;
    QVERIFY(handle);

    for (const bool on : {false, true}) {
        if (on)
            QVERIFY(app.click(control));
        QTRY_COMPARE(control->property("checked").toBool(), on);
        // The knob slides over.
        const QPointF end = on ? QPointF(indicator->width() - handle->width(), handle->y()) : QPointF(0, handle->y());
        QTRY_COMPARE(handle->position(), end);
        AppHarness::wait(100);
        const QImage shot = app.grab();
        const QPoint centre = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
        const QColor drawn = shot.pixelColor(centre * shot.devicePixelRatio());
        const QColor knob = handle->property("color").value<QColor>();
        const auto near = [](const QColor &a, const QColor &b) {
            return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) <= 24;
        };
        QVERIFY2(near(drawn, knob), qPrintable(u"%1: %2 drawn where the knob (%3) is"_s.arg(on ? u"on"_s : u"off"_s,
                                                                                             drawn.name(), knob.name())));
    }
    QVERIFY(!app.saveScreenshot(u"options"_s).isEmpty());
}

void TestAppUi::windowSettingsAreRequestedInOrder()
{
    AppHarness app;
    QVERIFY(app.start());
    QTRY_COMPARE(app.windowRequests().size(), 7);
    const QStringList expected{u"ensureInitialized"_s, u"waitUntilReadyToShow"_s, u"setSize"_s, u"setResizable"_s,
                               u"setMaximizable"_s, u"focus"_s, u"setIcon"_s};
    QCOMPARE(app.windowRequestMethods(), expected);
    const auto requests = app.windowRequests();
    QCOMPARE(requests.at(2).arguments.value(u"width"_s).toDouble(), 600.0);
    QCOMPARE(requests.at(2).arguments.value(u"height"_s).toDouble(), 610.0);
    QCOMPARE(requests.at(2).arguments.value(u"animate"_s).toBool(), false);
    QCOMPARE(requests.at(3).arguments.value(u"value"_s).toBool(), false);
    QCOMPARE(requests.at(4).arguments.value(u"value"_s).toBool(), false);
    const QString icon = requests.at(6).arguments.value(u"path"_s).toString();
    QVERIFY(QDir::isAbsolutePath(icon));
    QVERIFY(icon.endsWith(u"/data/assets/app_logo/app_icon.ico"_s));
}

void TestAppUi::failedWindowRequestStopsTheRest()
{
    QFETCH(QString, failing);
    QFETCH(QStringList, expected);
    AppHarness app;
    app.failWindowRequest(failing);
    QVERIFY(app.start());
    QVERIFY(app.waitForConsoleLineStartingWith(u"Unhandled exception: "_s));
    AppHarness::wait(100);
    QCOMPARE(app.windowRequestMethods(), expected);
    // The interface runs on regardless.
    QVERIFY(app.waitForConsoleLine(u"hasKey=false"_s));
}

void TestAppUi::failedWindowRequestStopsTheRest_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("size") << u"setSize"_s
                          << QStringList{u"ensureInitialized"_s, u"waitUntilReadyToShow"_s, u"setSize"_s};
    QTest::newRow("maximizable") << u"setMaximizable"_s
                                 << QStringList{u"ensureInitialized"_s, u"waitUntilReadyToShow"_s, u"setSize"_s,
                                                u"setResizable"_s, u"setMaximizable"_s};
}

// The style a user's environment names is read once per process: each row runs this test's own
// materialProbe in a child process started the way that user would start the client.
void TestAppUi::controlsStayMaterial_data()
{
    QTest::addColumn<QByteArray>("environmentStyle"); // QT_QUICK_CONTROLS_STYLE; empty: not set
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no style asked for") << QByteArray() << QStringList();
    QTest::newRow("QT_QUICK_CONTROLS_STYLE") << QByteArray("Basic") << QStringList();
    QTest::newRow("-style") << QByteArray() << QStringList{u"-style"_s, u"Fusion"_s};
    QTest::newRow("both") << QByteArray("Basic") << QStringList{u"-style"_s, u"Fusion"_s};
}

void TestAppUi::controlsStayMaterial()
{
    QFETCH(QByteArray, environmentStyle);
    QFETCH(QStringList, arguments);
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"KORVEL_MATERIAL_PROBE"_s, u"1"_s);
    environment.remove(u"QT_QUICK_CONTROLS_STYLE"_s);
    environment.remove(u"QT_STYLE_OVERRIDE"_s);
    if (!environmentStyle.isEmpty())
        environment.insert(u"QT_QUICK_CONTROLS_STYLE"_s, QString::fromLatin1(environmentStyle));
    probe.setProcessEnvironment(environment);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QCoreApplication::applicationFilePath(), arguments + QStringList{u"materialProbe"_s});
    QVERIFY(probe.waitForStarted(10000));
    if (!probe.waitForFinished(90000))
        probe.kill();
    const QString output = QString::fromLocal8Bit(probe.readAll());
    QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, qPrintable(output));
    QVERIFY2(output.contains(u"PASS   : TestAppUi::materialProbe()"_s), qPrintable(output));
}

// Every control of the welcome screen and the add-key page is drawn by the Material style's own
// delegates, whatever style the process was asked for.
void TestAppUi::materialProbe()
{
    if (!qEnvironmentVariableIsSet("KORVEL_MATERIAL_PROBE"))
        QSKIP("run by controlsStayMaterial in a process of its own");
    AppHarness app;
    app.setRootScreenTimers(50ms, 20ms);
    QVERIFY(app.start());
    QVERIFY(app.waitForVisibleItem(u"welcomeHaveKeyButton"_s));
    const auto checkControls = [&app](const char *screen) {
        int checked = 0;
        // The scene as it is drawn: QML items need not be QObject children of what holds them.
        QList<QQuickItem *> items{app.window()->contentItem()};
        for (qsizetype i = 0; i < items.size(); ++i)
            items += items.at(i)->childItems();
        for (QQuickItem *item : std::as_const(items)) {
            if (!item->inherits("QQuickControl") || !item->isVisible())
                continue;
            const auto *background = item->property("background").value<QQuickItem *>();
            if (!background || !qmlContext(background))
                continue;
            const QString style = qmlContext(background)->baseUrl().toString();
            if (!style.contains(u"/QtQuick/Controls/"_s))
                continue; // a background of our own
            QVERIFY2(style.contains(u"/QtQuick/Controls/Material/"_s),
                     qPrintable(u"%1: %2 is drawn by %3"_s.arg(QString::fromLatin1(screen),
                                                                QString::fromLatin1(item->metaObject()->className()), style)));
            ++checked;
        }
        QVERIFY2(checked > 0, screen);
    };
    checkControls("welcome screen");
    if (QTest::currentTestFailed())
        return;
    QVERIFY(app.click(app.findItem(u"welcomeHaveKeyButton"_s)));
    QVERIFY(app.waitForVisibleItem(u"keyField"_s));
    checkControls("add-key page");
}

QTEST_MAIN(TestAppUi)
#include "tst_app_ui.moc"
