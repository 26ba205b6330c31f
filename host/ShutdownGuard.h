#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>

class QSessionManager;
class QSocketNotifier;
class QWindow;

namespace korvel::engine {
class ViewController;
}

namespace korvel::host {

// Sends every way out of the process through the engine's orderly shutdown, so App can stop the
// tunnel and switch the system proxy off first: closing the main window, SIGTERM, SIGINT, SIGHUP and
// the session's logout. The process quits once App has answered or the bound has passed.
class ShutdownGuard : public QObject
{
    Q_OBJECT
public:
    ShutdownGuard(engine::ViewController *controller, QWindow *window,
                  std::chrono::milliseconds bound = std::chrono::seconds(5), QObject *parent = nullptr);
    ~ShutdownGuard() override;

    // Routes SIGTERM, SIGINT and SIGHUP to the event loop (self-pipe); false when that cannot be set up.
    bool watchSignals();

    // After the event loop has ended some other way: runs the shutdown now, in a local loop, bounded.
    void finish();

    [[nodiscard]] bool isDone() const { return m_done; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void begin();
    void onCommitDataRequest(QSessionManager &manager);
    void waitUntilDone();

    QPointer<engine::ViewController> m_controller;
    QPointer<QWindow> m_window;
    std::chrono::milliseconds m_bound;
    QSocketNotifier *m_signalNotifier = nullptr;
    bool m_started = false;
    bool m_done = false;
};

} // namespace korvel::host
