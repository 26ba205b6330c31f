// The options as the tray menu (and any other place that shows them) changes them: a change that
// could not be saved shows the old value again and says so, and the login entry never disagrees
// with the setting. The whole-system option is offered as soon as its helper is installed.
#include "ConsoleCapture.h"

#include "app_services.h"
#include "desktop/app_settings.h"
#include "desktop/autostart.h"
#include "desktop/options_state.h"
#include "desktop/tray_controller.h"

#include "korvel/engine/BinaryMessenger.h"
#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace korvel;

class TestTrayOptions : public QObject
{
    Q_OBJECT

private slots:
    void change_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<bool>("wasOn");
        QTest::addColumn<bool>("settingsWritable");
        QTest::addColumn<bool>("entryWritable");
        QTest::addColumn<bool>("saved");
        QTest::newRow("login on, saved") << u"launchAtLogin"_s << false << true << true << true;
        QTest::newRow("login off, saved") << u"launchAtLogin"_s << true << true << true << true;
        QTest::newRow("login on, settings not saved") << u"launchAtLogin"_s << false << false << true << false;
        QTest::newRow("login off, settings not saved") << u"launchAtLogin"_s << true << false << true << false;
        QTest::newRow("login on, entry not written") << u"launchAtLogin"_s << false << true << false << false;
        QTest::newRow("connect at start, saved") << u"connectAtStart"_s << false << true << true << true;
        QTest::newRow("connect at start, not saved") << u"connectAtStart"_s << false << false << true << false;
        QTest::newRow("close to tray, not saved") << u"closeToTray"_s << true << false << true << false;
    }

    void change()
    {
        QFETCH(QString, option);
        QFETCH(bool, wasOn);
        QFETCH(bool, settingsWritable);
        QFETCH(bool, entryWritable);
        QFETCH(bool, saved);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The login entry goes under the test's own config folder, never the real one.
        const QString config = dir.filePath(u"config"_s);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        QVERIFY(QDir().mkpath(config));
        if (!entryWritable) {
            // A file where the entry's folder should be.
            QFile blocker(config + u"/autostart"_s);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }

        const QString support = dir.filePath(u"support"_s);
        QVERIFY(QDir().mkpath(support));
        AppSettings settings;
        settings.load(support);
        const QString executable = QCoreApplication::applicationFilePath();
        if (option == u"launchAtLogin"_s) {
            QVERIFY(settings.setLaunchAtLogin(wasOn));
            if (wasOn)
                QVERIFY(autostart::setEnabled(true, executable));
        } else if (option == u"connectAtStart"_s) {
            QVERIFY(settings.setConnectAtStart(wasOn));
        } else {
            QVERIFY(settings.setCloseToTray(wasOn));
        }
        if (!settingsWritable)
            QVERIFY(QDir(support).removeRecursively());

        TrayController tray(nullptr, &settings, nullptr);
        QSignalSpy changed(&tray, &TrayController::changed);
        QSignalSpy notSaved(&tray, &TrayController::optionNotSaved);
        testing::ConsoleCapture console;
        if (option == u"launchAtLogin"_s)
            tray.setLaunchAtLogin(!wasOn);
        else if (option == u"connectAtStart"_s)
            tray.setConnectAtStart(!wasOn);
        else
            tray.setCloseToTray(!wasOn);

        const bool shown = option == u"launchAtLogin"_s ? tray.launchAtLogin()
            : option == u"connectAtStart"_s             ? tray.connectAtStart()
                                                        : tray.closeToTray();
        QCOMPARE(shown, saved ? !wasOn : wasOn);
        // The menu reads the value again either way: a check mark flipped by the click goes back.
        QVERIFY(changed.count() >= 1);
        QCOMPARE(notSaved.count(), saved ? 0 : 1);
        if (!saved)
            QVERIFY(!notSaved.at(0).at(0).toString().isEmpty());
        if (option == u"launchAtLogin"_s)
            QCOMPARE(QFileInfo::exists(autostart::entryPath()), shown);
    }

    // `make install-helper` (or the package) while the client runs: the next look (the menu opening,
    // the window coming to the front) offers the mode without a restart, and its removal is noticed
    // the same way.
    void helperInstalledWhileRunningIsOffered()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        engine::BinaryMessenger messenger;
        AppServices services(&messenger, u"https://site.invalid"_s);
        tunnel::HelperSystemTunnel::Launch launch;
        launch.helperProgram = dir.filePath(u"korvel-vpn-system-helper"_s);
        services.setSystemTunnel(std::make_unique<tunnel::HelperSystemTunnel>(launch));
        AppSettings settings;
        settings.load(dir.filePath(u"support"_s));
        TrayController tray(&services, &settings, nullptr);
        QVERIFY(!tray.wholeSystemAvailable());
        QVERIFY(!OptionsState::noWholeSystemReason(tray).isEmpty());

        QSignalSpy changed(&tray, &TrayController::changed);
        tray.recheckInstalled();
        QCOMPARE(changed.count(), 0); // nothing new: the menu is not rebuilt for nothing

        QFile helper(launch.helperProgram);
        QVERIFY(helper.open(QIODevice::WriteOnly));
        helper.close();
        QVERIFY(helper.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        tray.recheckInstalled();
        QCOMPARE(changed.count(), 1);
        QVERIFY(tray.wholeSystemAvailable());
        QCOMPARE(OptionsState::noWholeSystemReason(tray), QString());

        QVERIFY(helper.remove());
        tray.recheckInstalled();
        QCOMPARE(changed.count(), 2);
        QVERIFY(!tray.wholeSystemAvailable());
    }
};

QTEST_GUILESS_MAIN(TestTrayOptions)
#include "tst_tray_options.moc"
