#pragma once

// What the whole-client tests of the connection page share: the desktop proxy settings in the
// isolated GSettings key file store, the test authority, the real core, the client run by the
// harness over them, and the steps a user takes on its pages.
//
//   ClientBed m_bed;                                 // a member of the test class
//   void initTestCase() { KORVEL_CLIENT_BED_SET_UP(m_bed); }
//   auto app = m_bed.startClient(service.origin(), 1500ms, [](AppHarness &app) { ... before start ... });
//   QVERIFY(chooseServer(*app, 0));
//   QCOMPARE(dialogMessage(*app), u"Ваш ключ не активен"_s);
#include "AppHarness.h"
#include "CoreFixture.h"
#include "FakeService.h"
#include "TestCa.h"

#include "app_services.h"
#include "services/serverce.h"
#include "vpn_page.h"

#include <QProcess>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcessEnvironment>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korvel::testing {

using test::AppHarness;
// Dialogs still open when a client goes are owned by its dialog host and go with it.
using Client = std::unique_ptr<AppHarness>;

// The desktop's proxy settings through the gsettings tool found when this was made, so a test that
// puts a stand-in first on PATH still reads and writes the real store.
class ProxySettings
{
public:
    explicit ProxySettings(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
        : m_program(QStandardPaths::findExecutable(QStringLiteral("gsettings")))
        , m_environment(std::move(environment))
    {
    }

    [[nodiscard]] bool hasTool() const { return !m_program.isEmpty(); }

    // The value as gsettings prints it ("'manual'", "10807"); empty when it cannot answer.
    [[nodiscard]] QString get(const QString &schema, const QString &key) const
    {
        QProcess process;
        if (!run(process, {QStringLiteral("get"), schema, key}))
            return {};
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    bool set(const QString &schema, const QString &key, const QString &value) const
    {
        QProcess process;
        return run(process, {QStringLiteral("set"), schema, key, value});
    }

    [[nodiscard]] QString mode() const { return get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")); }
    bool setMode(const QString &mode) const { return set(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), mode); }

private:
    bool run(QProcess &process, const QStringList &arguments) const
    {
        if (m_program.isEmpty())
            return false;
        process.setProcessEnvironment(m_environment);
        process.start(m_program, arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString m_program;
    QProcessEnvironment m_environment;
};

// A client run by the harness whose core is in coreFolder and whose service client talks to origin
// with tls. `prepare` runs before the client starts (stored files, folders). `splash` must be long
// enough for the service client to be swapped in before a stored key brings up the connection page.
inline Client startHarnessClient(const QString &coreFolder, const QString &origin, const QSslConfiguration &tls,
                                 std::chrono::milliseconds splash, const std::function<bool(AppHarness &)> &prepare = {})
{
    Client app(new AppHarness);
    app->setRootScreenTimers(splash, std::chrono::milliseconds(20));
    app->setXRayPath(coreFolder);
    if (prepare && !prepare(*app))
        return nullptr;
    if (!app->start())
        return nullptr;
    AppServices *services = app->services();
    if (!services)
        return nullptr;
    services->setServiceClient(new ServiceClient(origin, tls, services));
    return app;
}

// The test authority, the real core and the proxy settings, made once per test case.
class ClientBed
{
public:
    struct SetUp
    {
        bool skip = false;
        QString why; // empty when ready
    };

    // Use through KORVEL_CLIENT_BED_SET_UP: a missing tool skips, a broken set-up fails.
    SetUp setUp()
    {
        if (!proxy.hasTool())
            return {true, QStringLiteral("gsettings is not installed (package libglib2.0-bin)")};
        if (qgetenv("GSETTINGS_BACKEND") != "keyfile")
            return {false, QStringLiteral("the test must run on the isolated key file store")};
        if (proxy.mode().isEmpty())
            return {true, QStringLiteral("the org.gnome.system.proxy schema is not installed (package gsettings-desktop-schemas)")};
        ca = TestCa::createBlocking(m_caDir.path());
        if (!ca)
            return {false, QStringLiteral("openssl could not make the test CA")};
        core = std::make_unique<CoreTestBed>();
        QString error;
        if (!core->setUp(&error))
            return {true, error};
        return {};
    }

    // A client on this bed's core whose service client talks to origin, trusting the test authority
    // unless tls says otherwise (see startHarnessClient).
    Client startClient(const QString &origin, std::chrono::milliseconds splash,
                       const std::function<bool(AppHarness &)> &prepare = {},
                       const std::optional<QSslConfiguration> &tls = std::nullopt) const;

    // A `prepare` step: the key and the core's access link stored as accepted earlier.
    [[nodiscard]] std::function<bool(AppHarness &)> storedKey(const QString &key) const
    {
        const QByteArray link = core->accessLink().toUtf8();
        return [key, link](AppHarness &app) {
            return app.writeDocumentsFile(QStringLiteral("token.txt"), key.toUtf8())
                && app.writeDocumentsFile(QStringLiteral("info.txt"), link);
        };
    }

    // The fake service over HTTPS with this bed's authority, accepting `key` for the core's access
    // link and listing `servers` (ending on `endDate`) for `email`; nullptr when it cannot listen.
    [[nodiscard]] std::unique_ptr<FakeService> startService(const QString &key, const QString &email,
                                                            const QVariantList &servers,
                                                            const QString &endDate = QStringLiteral("31.12.2030")) const
    {
        auto service = std::make_unique<FakeService>(ca->serverConfiguration());
        if (!service->listen())
            return nullptr;
        service->setKeyReply(key, FakeReply::accepted(core->accessLink()));
        service->setEmailReply(email, FakeReply::serverList(servers, endDate));
        return service;
    }

    ProxySettings proxy;
    std::optional<TestCa> ca;
    std::unique_ptr<CoreTestBed> core;

private:
    QTemporaryDir m_caDir;
};

// The fake service of one test function over a bed, set up and taken down alike by every test of
// the whole client: before the test, the desktop proxy off and the service listening with the key
// accepted and the servers listed; after it, every core operation finished, the service gone and
// the core's port closed, so the next test starts clean. The checks are the running test's.
class ServiceRound
{
public:
    explicit ServiceRound(const ClientBed &bed)
        : m_bed(bed)
    {
    }

    void start(const QString &key, const QString &email, const QVariantList &servers)
    {
        QVERIFY(m_bed.proxy.setMode(QStringLiteral("'none'")));
        QCOMPARE(m_bed.proxy.mode(), QStringLiteral("'none'"));
        m_service = m_bed.startService(key, email, servers);
        QVERIFY(m_service);
    }
    void finish()
    {
        QTRY_COMPARE_WITH_TIMEOUT(AppHarness::runningCoreOperations(), 0, 15000);
        m_service.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);
    }

    FakeService *operator->() const { return m_service.get(); }

private:
    const ClientBed &m_bed;
    std::unique_ptr<FakeService> m_service;
};

inline Client ClientBed::startClient(const QString &origin, std::chrono::milliseconds splash,
                                    const std::function<bool(AppHarness &)> &prepare,
                                    const std::optional<QSslConfiguration> &tls) const
{
    return startHarnessClient(core->coreFolder(), origin, tls.value_or(ca->clientConfiguration()), splash, prepare);
}

#define KORVEL_CLIENT_BED_SET_UP(bed)                                                                        \
    do {                                                                                                     \
        const auto korvelSetUp = (bed).setUp();                                                              \
        if (korvelSetUp.skip)                                                                                \
            QSKIP(qPrintable(korvelSetUp.why));                                                              \
        QVERIFY2(korvelSetUp.why.isEmpty(), qPrintable(korvelSetUp.why));                                    \
    } while (false)

// The shipped korvel_vpn of this build.
inline QString shippedClientPath()
{
    return QDir(qEnvironmentVariable("KORVEL_TEST_BINARY_DIR")).filePath(QStringLiteral("bin/korvel_vpn"));
}

// What makes `home` the shipped client's home: its key files in home/Documents, its support folder
// under home/.local/share, its runtime folder home/runtime (made here, owner-only). The desktop proxy
// settings stay this test's isolated store, so ProxySettings reads what the client wrote there.
inline QProcessEnvironment shippedClientEnvironment(const QString &home)
{
    const QString runtime = home + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.remove(QStringLiteral("XDG_DOCUMENTS_DIR"));
    return environment;
}

inline QVariantMap serverRecord(const QString &address, const QString &location)
{
    return {{QStringLiteral("url_address"), address}, {QStringLiteral("location"), location}};
}

// ---- Steps on the client's pages (each bounded; false or empty on timeout) ----------------------

inline VPNAppState *connectionPageState(AppHarness &app)
{
    return qobject_cast<VPNAppState *>(app.findObject(QStringLiteral("vpnState"), 15000));
}

// The message of the dialog shown (waiting for one).
inline QString dialogMessage(AppHarness &app, int timeoutMs = 20000)
{
    QQuickItem *message = app.waitForVisibleItem(QStringLiteral("messageDialogMessage"), timeoutMs);
    return message ? message->property("text").toString() : QString();
}

// Presses "ОК" and waits until the dialog has closed: its content fades out before its closing
// transition ends, and until then the modal dialog still takes every press.
inline bool closeDialog(AppHarness &app)
{
    QQuickItem *ok = app.waitForVisibleItem(QStringLiteral("messageDialogOkButton"), 5000);
    const QPointer<QObject> dialog = app.findObject(QStringLiteral("messageDialog"), 0);
    if (!ok || !dialog || !app.click(ok))
        return false;
    return QTest::qWaitFor([&dialog] { return !dialog || !dialog->property("visible").toBool(); }, 5000);
}

// Types the key on the open add-key page and presses "Продолжить".
inline bool submitKey(AppHarness &app, const QString &key)
{
    QObject *scroll = app.findObject(QStringLiteral("addKeyScroll"), 15000);
    if (!scroll)
        return false;
    // The field and the buttons sit below the scanner area: scroll them into view.
    scroll->setProperty("contentY", qMax<qreal>(0, scroll->property("contentHeight").toReal() - scroll->property("height").toReal()));
    QQuickItem *field = app.waitForVisibleItem(QStringLiteral("keyField"), 15000);
    return field && app.typeText(field, key) && app.click(app.waitForVisibleItem(QStringLiteral("addKeyContinueButton")));
}

// Waits until the add-key page has finished coming in.
inline bool waitForAddKeyPage(AppHarness &app)
{
    return app.waitForVisibleItem(QStringLiteral("addKeyPage"), 15000)
        && AppHarness::waitForProperty(app.findObject(QStringLiteral("navigation")), "busy", false);
}

// Opens the picker and chooses the entry at index.
inline bool chooseServer(AppHarness &app, int index)
{
    QQuickItem *picker = app.waitForVisibleItem(QStringLiteral("serverPicker"), 15000);
    QObject *list = picker ? picker->property("popup").value<QObject *>() : nullptr;
    // The list stays open while it fades out after the last choice: a press on the picker then
    // closes it instead of opening it. Each choice starts and ends with the list closed.
    const auto closed = [list] { return AppHarness::waitForProperty(list, "visible", false, 5000); };
    if (!list || !closed() || !app.click(picker))
        return false;
    QQuickItem *entry = app.waitForVisibleItem(QStringLiteral("serverEntry%1").arg(index), 5000);
    return entry && app.click(entry) && closed();
}

// The named item that holds the keyboard focus, or the nearest named item around it.
inline QString focusedName(const AppHarness &app)
{
    for (QQuickItem *item = app.window()->activeFocusItem(); item; item = item->parentItem()) {
        if (!item->objectName().isEmpty())
            return item->objectName();
    }
    return {};
}

// Presses Tab (Shift+Tab when `backwards`) until the named item has the keyboard focus, at most
// `maxPresses` times; `passed` collects the names of the items the focus passed on the way.
inline bool tabTo(AppHarness &app, const QString &objectName, QStringList *passed = nullptr, int maxPresses = 16,
                  bool backwards = false)
{
    for (int press = 0; press <= maxPresses; ++press) {
        const QString name = focusedName(app);
        if (name == objectName)
            return true;
        if (passed)
            passed->append(name);
        if (press < maxPresses) {
            app.pressKey(Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
            QTest::qWait(30);
        }
    }
    return false;
}

// Presses the round button and waits until the page shows the tunnel up with the core serving and
// the desktop proxy pointing at it.
inline bool switchOn(AppHarness &app, VPNAppState *state, const ProxySettings &proxy)
{
    QQuickItem *button = app.waitForVisibleItem(QStringLiteral("vpnToggleButton"), 15000);
    // "Вкл", in the language the client was started in.
    const QString turnOn = QCoreApplication::translate("StatusBlock", "Вкл", "switches the tunnel on");
    if (!state || !button || button->property("text").toString() != turnOn || !app.click(button))
        return false;
    const bool on = QTest::qWaitFor([&] {
        return state->statusText() == QStringLiteral("ПОДКЛЮЧЕНО") && state->core()->isCoreRunning()
            && proxy.mode() == QStringLiteral("'manual'");
    }, 20000);
    if (!on)
        qWarning() << "not connected:" << state->statusText() << state->core()->isCoreRunning() << proxy.mode();
    return on;
}

} // namespace korvel::testing
