#include "korvel/tunnel/process/ChildLifetime.h"

#include <QObject>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel::tunnel {

namespace {

int openPidfd(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// Closes every descriptor but the two kept (async-signal-safe: a forked child of a threaded
// process may call nothing else). The watcher must hold none of the client's: a pipe the client
// closes to tell another child something (the privileged helper's input) must close for real.
void closeAllBut(int keptLow, int keptHigh)
{
    const auto closeRange = [](unsigned first, unsigned last) {
        if (first > last || ::syscall(SYS_close_range, first, last, 0U) == 0)
            return;
        rlimit limit{};
        const unsigned end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? unsigned(limit.rlim_cur) : 65536U;
        for (unsigned fd = first; fd <= last && fd < end; ++fd)
            ::close(int(fd));
    };
    if (keptLow > 0)
        closeRange(0, unsigned(keptLow) - 1);
    closeRange(unsigned(keptLow) + 1, unsigned(keptHigh) - 1);
    closeRange(unsigned(keptHigh) + 1, ~0U);
}

// The watcher: waits until either the child ends (it then has nothing to do) or every copy of the
// client's end of the pipe is closed, which happens only when the client has ended, however.
[[noreturn]] void watch(int clientGone, int child)
{
    closeAllBut(std::min(clientGone, child), std::max(clientGone, child));
    pollfd waits[2] = {{clientGone, POLLIN, 0}, {child, POLLIN, 0}};
    while (true) {
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || waits[1].revents != 0)
            ::_exit(0);
        if (waits[0].revents != 0) {
            ::syscall(SYS_pidfd_send_signal, child, SIGKILL, nullptr, 0U);
            ::_exit(0);
        }
    }
}

// Starts the watcher of a started child, as a grandchild so that nobody here has to reap it.
// Answers the client's end of its pipe, or -1.
int startWatcher(pid_t childPid)
{
    const int child = openPidfd(childPid);
    if (child < 0)
        return -1;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ::close(child);
        return -1;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(pipeEnds[1]);
        const pid_t watcher = ::fork();
        if (watcher == 0)
            watch(pipeEnds[0], child);
        ::_exit(watcher < 0 ? 1 : 0);
    }
    ::close(pipeEnds[0]);
    ::close(child);
    if (middle < 0) {
        ::close(pipeEnds[1]);
        return -1;
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return pipeEnds[1];
}

// The client's end of a watcher's pipe, for as long as its child may run.
class WatcherPipe : public QObject
{
public:
    WatcherPipe(int fd, QObject *parent)
        : QObject(parent)
        , m_fd(fd)
    {
    }
    ~WatcherPipe() override { ::close(m_fd); }
    WatcherPipe(const WatcherPipe &) = delete;
    WatcherPipe &operator=(const WatcherPipe &) = delete;

private:
    int m_fd;
};

} // namespace

void endWithThisProcess(QProcess &child)
{
    // The signal comes when the thread that forks the child ends; QProcess forks on the calling
    // thread, the one that owns the core for the client's whole life.
    const pid_t parent = ::getpid();
    child.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // This process may have ended between the fork and the line above: the signal never comes then.
        if (::getppid() != parent)
            ::_exit(127);
    });
    // The signal is cleared when the child runs a program with file capabilities (Debian's v2ray
    // has one, for ports below 1024) as a user who lacks them: a watcher of its own then ends it.
    QObject::connect(&child, &QProcess::started, &child, [&child] {
        const int clientEnd = startWatcher(pid_t(child.processId()));
        if (clientEnd < 0)
            return;
        // Closed when the child has ended (its watcher has ended too) or its process object goes.
        auto *pipe = new WatcherPipe(clientEnd, &child);
        QObject::connect(&child, &QProcess::finished, pipe, &QObject::deleteLater);
    });
}

} // namespace korvel::tunnel
