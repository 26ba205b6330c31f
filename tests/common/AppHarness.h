#pragma once

// AppHarness: runs the whole App library headless inside a test, with fake host plug-ins.
//
// Typical use (one harness per test function; link `korvel_test_app_harness`, label the test `ui`):
//
//     korvel::test::AppHarness app;
//     app.setRootScreenTimers(50ms, 20ms);            // optional, before start()
//     app.writeDocumentsFile("info.txt", "vless://...");  // optional, before or after start()
//     QVERIFY(app.start());                           // runs korvel_app_main in an offscreen window
//     QQuickItem *button = app.findItem("welcomeHaveKeyButton");  // waits until it exists
//     QVERIFY(button);
//     app.click(button);
//     QVERIFY(app.waitForConsoleLine("hasKey=true"));
//     app.saveScreenshot("welcome");                  // ${KORVEL_TEST_BINARY_DIR}/screenshots/welcome.png
//
// What it sets up:
// - An engine ViewController (QML engine + BinaryMessenger) attached to an offscreen QQuickWindow
//   (software renderer, so screenshots work without a GPU), 800 x 600 until App asks for its size.
// - Fake handlers for the host's plug-in channels (korvel/engine/Channels.h), installed in the
//   constructor, so tests may change their answers or replace them before start():
//   * standard directories: "getApplicationDocumentsDirectory" / "getApplicationSupportDirectory"
//     answer folders under a QTemporaryDir the harness owns (created empty). setDocumentsDirectory("")
//     makes the documents answer null (App then has no documents folder). holdDirectoryAnswers(true)
//     keeps every answer back until releaseDirectoryAnswers(): a documents folder that answers late.
//   * link opener: "canLaunch" and "launch" record their URL (canLaunchUrls(), launchedUrls());
//     setCanLaunch(false) makes "canLaunch" answer no.
//   * window manager: records every request in order (windowRequests()); "setSize" also resizes the
//     window and "focus" raises and activates it, as the host does; failWindowRequest("setResizable")
//     makes that method fail with an error.
//   * zeltrun: "getXRayPath" answers setXRayPath(value) (null by default).
//   * connectivity answers "ethernet"; screen information answers one 1920 x 1080 screen.
//   setChannelHandler() replaces any of them (or installs one for another channel).
// - Console capture: every qInfo/qDebug/qWarning line of the process while the harness lives
//   (korvel::consoleLine goes through qInfo). Lines are still forwarded to the previous handler.
//
// Everything waits with bounded loops (timeouts in milliseconds) and returns false/nullptr on
// timeout, so tests wrap calls in QVERIFY.

#include "korvel/engine/BinaryMessenger.h"
#include "korvel/engine/MethodChannel.h"
#include "korvel/engine/ViewController.h"
#include "korvel/tunnel/system/SystemTunnel.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace korvel {
class AppServices;
class CoreOperations;
}

namespace korvel::test {

class AppHarness : public QObject
{
    Q_OBJECT
public:
    // One request the fake window manager received.
    struct WindowRequest
    {
        QString method;
        QVariantMap arguments;
    };

    explicit AppHarness(QObject *parent = nullptr);
    ~AppHarness() override;

    // ---- Before start() -------------------------------------------------------------------------
    // Shortens the root screen's splash (3 s) and return (300 ms) timers for the screens created
    // after this call. The harness puts the product values back when it is destroyed.
    void setRootScreenTimers(std::chrono::milliseconds splash, std::chrono::milliseconds returnDelay);

    // The folders the standard-directories fake answers. An empty path answers null.
    void setDocumentsDirectory(const QString &path);
    void setSupportDirectory(const QString &path);
    [[nodiscard]] QString documentsDirectory() const { return m_documentsDir; }
    [[nodiscard]] QString supportDirectory() const { return m_supportDir; }
    // Writes a file (raw bytes) into the documents folder; answers whether it worked.
    bool writeDocumentsFile(const QString &fileName, const QByteArray &content) const;
    // Reads a file of the documents folder (empty when missing).
    [[nodiscard]] QByteArray readDocumentsFile(const QString &fileName) const;

    // Keeps the standard-directories answers back until releaseDirectoryAnswers().
    void holdDirectoryAnswers(bool hold);
    void releaseDirectoryAnswers();
    [[nodiscard]] int heldDirectoryAnswers() const { return int(m_heldAnswers.size()); }

    void setCanLaunch(bool canLaunch) { m_canLaunch = canLaunch; }
    [[nodiscard]] QStringList canLaunchUrls() const { return m_canLaunchUrls; }
    [[nodiscard]] QStringList launchedUrls() const { return m_launchedUrls; }

    void failWindowRequest(const QString &method) { m_failingWindowMethod = method; }
    [[nodiscard]] QList<WindowRequest> windowRequests() const { return m_windowRequests; }
    [[nodiscard]] QStringList windowRequestMethods() const;

    void setXRayPath(const QVariant &folder) { m_xrayPath = folder; }
    // The whole-system mode's privileged side, given to the services before the start's clean-up
    // of an earlier run uses it.
    void setSystemTunnel(std::unique_ptr<tunnel::SystemTunnel> systemTunnel) { m_systemTunnel = std::move(systemTunnel); }

    // Replaces the fake handler of a channel (or adds one). An empty handler removes it.
    void setChannelHandler(const QString &channel, const engine::MethodChannel::Handler &handler);

    // ---- Running ----------------------------------------------------------------------------------
    // Runs korvel_app_main and shows the window; false when the entry point fails.
    bool start();

    [[nodiscard]] QQuickWindow *window() const { return m_window.get(); }
    [[nodiscard]] QQmlEngine *qmlEngine() const;
    [[nodiscard]] engine::BinaryMessenger *messenger() const;
    // The services App built in start() (nullptr before).
    [[nodiscard]] AppServices *services() const;
    // Core starts and stops still running in every client started by a harness of this process, also
    // of harnesses already gone: a test waits for none before the next begins.
    [[nodiscard]] static int runningCoreOperations();

    // ---- Finding and driving items ----------------------------------------------------------------
    // The first item with this objectName anywhere in the scene (visible ones first); waits for it.
    QQuickItem *findItem(const QString &objectName, int timeoutMs = 5000) const;
    // Any QObject with this objectName (state objects, Loaders' items, ...); waits for it.
    QObject *findObject(const QString &objectName, int timeoutMs = 5000) const;
    // Waits until the named item exists and is visible on screen (effectively visible, inside the window).
    QQuickItem *waitForVisibleItem(const QString &objectName, int timeoutMs = 5000) const;
    // Waits until no visible item has this name.
    bool waitForItemGone(const QString &objectName, int timeoutMs = 5000) const;
    // Waits until `object`'s property equals `value`.
    static bool waitForProperty(QObject *object, const char *name, const QVariant &value, int timeoutMs = 5000);
    // Whether the item and all its ancestors are visible (and it lies inside the window).
    [[nodiscard]] bool isShown(QQuickItem *item) const;

    // A left click at the item's centre (or at `offset` from its top-left corner). Answers false
    // when the item is not shown.
    bool click(QQuickItem *item) const;
    bool click(QQuickItem *item, QPointF offset) const;
    // Gives the item active focus and types the text key by key (any script, not only Latin).
    bool typeText(QQuickItem *item, const QString &text) const;
    // One key press and release sent to the window (e.g. Qt::Key_Tab, Qt::Key_Return).
    void pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const;

    // ---- Console ----------------------------------------------------------------------------------
    [[nodiscard]] QStringList consoleLines() const { return m_lines; }
    [[nodiscard]] int countConsoleLines(const QString &line) const { return int(m_lines.count(line)); }
    void clearConsoleLines() { m_lines.clear(); }
    // Waits until a line equal to `line` has been printed (looking at every line since the last clear).
    bool waitForConsoleLine(const QString &line, int timeoutMs = 5000) const;
    // Waits until a line starting with `prefix` has been printed.
    bool waitForConsoleLineStartingWith(const QString &prefix, int timeoutMs = 5000) const;

    // ---- Screenshots ------------------------------------------------------------------------------
    [[nodiscard]] QImage grab() const;
    // Saves a PNG under ${KORVEL_TEST_BINARY_DIR}/screenshots/<name>.png (./screenshots without the
    // variable); answers the path, or an empty string when nothing could be grabbed or saved.
    QString saveScreenshot(const QString &name) const;

    // Lets the event loop run for a while (for animations to move, etc.).
    static void wait(int ms);

private:
    static std::vector<std::shared_ptr<CoreOperations>> &startedClientsOperations();

    void installFakes();
    void answerDirectory(const QString &path, const engine::MethodResult &result);
    static void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QTemporaryDir m_root;
    QString m_documentsDir;
    QString m_supportDir;
    bool m_holdAnswers = false;
    QList<std::function<void()>> m_heldAnswers;
    bool m_canLaunch = true;
    QStringList m_canLaunchUrls;
    QStringList m_launchedUrls;
    QString m_failingWindowMethod;
    QList<WindowRequest> m_windowRequests;
    QVariant m_xrayPath;
    std::unique_ptr<tunnel::SystemTunnel> m_systemTunnel;
    QStringList m_lines;
    bool m_timersChanged = false;

    std::unique_ptr<engine::ViewController> m_controller;
    std::unique_ptr<QQuickWindow> m_window;
    bool m_started = false;
};

} // namespace korvel::test
