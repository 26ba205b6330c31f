#pragma once

// Shared pieces of the benchmarks that run the client (the basics are in BenchBasics.h, the exact
// wait for a task in FinishTask.h): waits on a local event loop, the bare-core floor,
// and a whole client (the App library in the headless harness) connected through its connection page.

#include "BenchBasics.h"
#include "FinishTask.h"

#include <QCoroTask>
#include <QProcessEnvironment>
#include <QSslConfiguration>
#include <QString>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QQuickItem;
class QWindow;
class QPoint;
class QTemporaryDir;

namespace korvel {
class VPNAppState;
namespace test {
class AppHarness;
}
namespace testing {
class CoreTestBed;
class FakeService;
class SecureFakeService;
struct TestCa;
} // namespace testing
} // namespace korvel

namespace korvel::bench {

// Runs the event loop until the predicate holds, checking it every millisecond; false on timeout.
bool waitUntil(const std::function<bool()> &predicate, int timeoutMs);
// Runs the event loop for a while.
void spin(int ms);

// The moment one object's signal begins to be emitted, before any slot connected to it runs. A
// QSignalSpy polled by a wait sees the emission only after every connected slot has returned, the
// QML scene's included, whose synchronous reactions would then count as part of the figure. One
// stamp at a time (Qt keeps one set of spy callbacks per process).
class EmissionStamp
{
public:
    // atEmission, when given, runs right after the stamp, still before any connected slot.
    EmissionStamp(QObject *sender, const char *signalSignature, std::function<void()> atEmission = {});
    ~EmissionStamp();
    EmissionStamp(const EmissionStamp &) = delete;
    EmissionStamp &operator=(const EmissionStamp &) = delete;

    [[nodiscard]] bool isValid() const { return m_signalIndex >= 0; }
    // The first emission's moment; none yet.
    [[nodiscard]] std::optional<Clock::time_point> at() const { return m_at; }

private:
    static void onSignalBegin(QObject *caller, int signalIndex, void **);

    QObject *m_sender = nullptr;
    int m_signalIndex = -1;
    std::function<void()> m_atEmission;
    std::optional<Clock::time_point> m_at;
};

// Clicks the left button at point in the window as a user does and answers the moment of the
// release. A button acts on its release: what the press alone sets off (the pressed look, the
// ripple, the frames they draw) happens while a user's finger is still down, so a figure that
// starts "at the press" of a button starts here.
Clock::time_point clickAt(QWindow *window, QPoint point);

// Connect attempts on 127.0.0.1:port until one is accepted (the controller's own readiness test).
QCoro::Task<> waitForPort(quint16 port);

// The bare-core floor: the core started directly on configPath until its port accepts, plus the
// first byte of one fetch through it. Stops the core again before it answers the time.
QCoro::Task<double> bareCoreConnect(QString xray, QString configPath, quint16 targetPort);

// Peer trust for clients of the fake service: the system CAs plus the test authority in caFile.
[[nodiscard]] QSslConfiguration trustingClientConfiguration(const QString &caFile);

// What the whole client talks to, all on 127.0.0.1: the core test bed (VLESS server, HTTP target,
// core folder), a test certificate authority, and the fake HTTPS service that accepts one key and
// lists the local server for every e-mail.
class LocalServices
{
public:
    LocalServices();
    ~LocalServices();
    LocalServices(const LocalServices &) = delete;
    LocalServices &operator=(const LocalServices &) = delete;

    // False with the reason when the SOCKS port is taken or a piece could not be set up.
    bool start(const QString &acceptedKey, QString *error);

    [[nodiscard]] korvel::testing::CoreTestBed &bed() { return *m_bed; }
    [[nodiscard]] korvel::testing::FakeService &service();
    [[nodiscard]] const korvel::testing::TestCa &ca() const;

private:
    std::unique_ptr<korvel::testing::CoreTestBed> m_bed;
    std::unique_ptr<korvel::testing::SecureFakeService> m_https;
};

// The fake service on a thread of its own, as a remote service would be: its side of every TLS
// handshake and reply runs beside the client's main thread, never waiting for the interface's work
// there (nor does the floor's request, whose main thread has nothing else to do). It accepts one
// key (answering with the link) and lists the local server for every e-mail, each answer `delay` late.
class ServiceThread : public QThread
{
public:
    ServiceThread(QSslConfiguration serverTls, QString acceptedKey, QString link,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~ServiceThread() override;

    // Starts the thread and waits until the service listens; its origin, or empty on failure.
    QString startListening();

protected:
    void run() override;

private:
    QSslConfiguration m_serverTls;
    QString m_key;
    QString m_link;
    std::chrono::milliseconds m_delay;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    QString m_origin;
};

// What a client needs to reach the fake service and the core.
struct ClientSetup
{
    QString apiOrigin;
    QString caFile;
    QString coreFolder;
    QString accessLink;
    QString accessKey;
    quint16 targetPort = 0; // the HTTP target reached through the tunnel
};

// The whole client in the headless harness with "info.txt" and "token.txt" stored, its tabbed view
// shown, the server list loaded and the first server chosen through the picker.
class PageClient
{
public:
    PageClient();
    ~PageClient();
    PageClient(const PageClient &) = delete;
    PageClient &operator=(const PageClient &) = delete;

    // splashMs shortens the root screen's 3-second splash (0 keeps the product value).
    bool start(const ClientSetup &setup, int splashMs, QString *error);

    [[nodiscard]] korvel::test::AppHarness &harness() { return *m_app; }
    [[nodiscard]] VPNAppState *state() const { return m_state; }
    [[nodiscard]] QQuickItem *toggleButton() const;
    [[nodiscard]] QString statusText() const;
    [[nodiscard]] bool coreRunning() const;
    [[nodiscard]] QString configFilePath() const;

    // A click on the round button, without the harness's settle pause: answers its release (clickAt).
    Clock::time_point pressToggle();
    // Switches on and waits for the first byte through the tunnel; answers the milliseconds. With
    // `usable`, the fetch starts only once it holds (a program following the desktop proxy sends
    // nothing before the proxy points at the core).
    double switchOnUntilFirstByte(const std::function<bool()> &usable = {});
    // Of the last switch-on: milliseconds from the press until the core process was running.
    [[nodiscard]] double lastLaunchMs() const { return m_lastLaunchMs; }
    // Of the last switch-on: the moment of the press (the release that activated the button).
    [[nodiscard]] Clock::time_point lastPressed() const { return m_lastPressed; }
    // Switches off and waits until the page says so (proxy off, core gone); answers the milliseconds.
    double switchOffUntilStopped();

private:
    std::unique_ptr<korvel::test::AppHarness> m_app;
    VPNAppState *m_state = nullptr;
    ClientSetup m_setup;
    double m_lastLaunchMs = 0;
    Clock::time_point m_lastPressed;
};

} // namespace korvel::bench
