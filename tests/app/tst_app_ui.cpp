// Headless runs of the whole client through the harness: the root screen's views, the bottom bar,
// the about page, and screenshots of each under the build folder.
#include "AppHarness.h"

#include "app_services.h"
#include "main_screen_state.h"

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
    void tabsKeepBothPagesAlive();
    void aboutPageButtonsOpenTheirTargets();
    void windowSettingsAreRequestedInOrder();
    void failedWindowRequestStopsTheRest();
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
    QMetaObject::invokeMethod(navigation, "pop");
    QTRY_COMPARE(navigation->property("depth").toInt(), 1);
    QVERIFY(app.waitForVisibleItem(u"bottomBar"_s));
    QVERIFY(app.waitForConsoleLine(u"hasKey=true"_s));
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
    QCOMPARE(app.findItem(u"vpnPage"_s).data(), vpnPage.data());
}

void TestAppUi::aboutPageButtonsOpenTheirTargets()
{
}

void TestAppUi::windowSettingsAreRequestedInOrder()
{
}

void TestAppUi::failedWindowRequestStopsTheRest()
{
}

QTEST_MAIN(TestAppUi)
#include "tst_app_ui.moc"
