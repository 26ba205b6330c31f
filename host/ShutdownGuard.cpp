#include "ShutdownGuard.h"

#include <korvel/engine/ViewController.h>

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::host {

namespace {

// Written by the signal handler, read on the event loop. One pair per process.
int signalPipe[2] = {-1, -1};

extern "C" void forwardSignal(int signalNumber)
{
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

ShutdownGuard::ShutdownGuard(engine::ViewController *controller, QWindow *window, std::chrono::milliseconds bound,
                             QObject *parent)
    : QObject(parent)
    , m_controller(controller)
    , m_window(window)
    , m_bound(bound)
{
    if (m_window)
        m_window->installEventFilter(this);
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this, &ShutdownGuard::onCommitDataRequest,
                Qt::DirectConnection);
    }
}

ShutdownGuard::~ShutdownGuard()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

bool ShutdownGuard::watchSignals()
{
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    ::fcntl(signalPipe[1], F_SETFL, ::fcntl(signalPipe[1], F_GETFL) | O_NONBLOCK);

    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(signalNumber, &action, nullptr) != 0)
            return false;
    }
    m_signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        begin();
    });
    return true;
}

void ShutdownGuard::begin()
{
    if (m_started)
        return;
    m_started = true;
    if (!m_controller) {
        m_done = true;
        QCoreApplication::quit();
        return;
    }
    m_controller->shutdown([this] {
        m_done = true;
        QCoreApplication::quit();
    }, m_bound);
}

bool ShutdownGuard::eventFilter(QObject *watched, QEvent *event)
{
    // The window closes only by quitting, once App has finished; until then the close is held back.
    if (watched == m_window && event->type() == QEvent::Close && !m_done) {
        event->ignore();
        begin();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void ShutdownGuard::onCommitDataRequest(QSessionManager &)
{
    // The session manager waits for this call to return, so the bounded wait happens here.
    begin();
    waitUntilDone();
}

void ShutdownGuard::finish()
{
    begin();
    waitUntilDone();
}

void ShutdownGuard::waitUntilDone()
{
    if (m_done)
        return;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(m_bound + std::chrono::seconds(1));
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [this, &loop] {
        if (m_done)
            loop.quit();
    });
    poll.start(20);
    loop.exec();
}

} // namespace korvel::host
