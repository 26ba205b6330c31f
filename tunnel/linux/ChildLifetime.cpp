#include "korvel/tunnel/process/ChildLifetime.h"

#include <QObject>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel::tunnel {

namespace {

int openPidfd(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// Closes every descriptor but the one kept (async-signal-safe: a forked child of a threaded
// process may call nothing else). The watcher must hold none of the client's: a pipe the client
// closes to tell another child something (the privileged helper's input) must close for real.
void closeAllBut(int kept)
{
    const auto closeRange = [](unsigned first, unsigned last) {
        if (first > last || ::syscall(SYS_close_range, first, last, 0U) == 0)
            return;
        rlimit limit{};
        const unsigned end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? unsigned(limit.rlim_cur) : 65536U;
        for (unsigned fd = first; fd <= last && fd < end; ++fd)
            ::close(int(fd));
    };
    if (kept > 0)
        closeRange(0, unsigned(kept) - 1);
    closeRange(unsigned(kept) + 1, ~0U);
}

// One byte carrying one descriptor, the only message between the client and its watcher. Set up
// in place, without allocating (the watcher's side runs after a fork of a threaded process).
struct DescriptorMessage
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    DescriptorMessage()
    {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
    }
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;
};

// A child's process descriptor, if the message carries one.
int receivedDescriptor(int socket, bool *clientGone)
{
    DescriptorMessage message;
    const ssize_t got = ::recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR)
        return -1;
    if (got <= 0) {
        *clientGone = true;
        return -1;
    }
    const cmsghdr *header = CMSG_FIRSTHDR(&message.header);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(fd));
    return fd;
}

// The watcher: holds the children it is sent (as process descriptors, so an ended child's number
// taken by another process is never signalled) until each ends; once every copy of the client's end
// of the socket is closed, which happens only when the client has ended, however, it kills those
// still running and ends. Fixed storage: after a fork of a threaded process nothing may allocate.
[[noreturn]] void runWatcher(int socket)
{
    closeAllBut(socket);
    constexpr int kMostChildren = 32;
    pollfd waits[kMostChildren + 1] = {};
    waits[0] = {socket, POLLIN, 0};
    int children = 0;
    while (true) {
        const int ready = ::poll(waits, nfds_t(children + 1), -1);
        if (ready < 0 && errno == EINTR)
            continue;
        bool clientGone = ready < 0;
        if (!clientGone && waits[0].revents != 0) {
            const int child = receivedDescriptor(socket, &clientGone);
            if (child >= 0 && children < kMostChildren)
                waits[++children] = {child, POLLIN, 0};
            else if (child >= 0)
                ::close(child);
        }
        if (clientGone) {
            for (int i = 1; i <= children; ++i)
                ::syscall(SYS_pidfd_send_signal, waits[i].fd, SIGKILL, nullptr, 0U);
            ::_exit(0);
        }
        for (int i = children; i >= 1; --i) {
            if (waits[i].revents == 0)
                continue;
            ::close(waits[i].fd);
            waits[i] = waits[children--];
        }
    }
}

// The client's end of the one watcher, started at the first child as a grandchild (so that nobody
// here has to reap it) and kept for the client's life: later children are only handed to it, so a
// switch-on forks nothing (a fork of the client copies its page tables on the thread that starts the
// core and leaves its memory shared copy-on-write with a process that stays).
class Watcher
{
public:
    // Hands the child's process descriptor to the watcher, starting one first if none runs.
    void watch(pid_t childPid)
    {
        const std::lock_guard lock(m_mutex);
        const int child = openPidfd(childPid);
        if (child < 0)
            return;
        if ((m_socket >= 0 || start()) && !send(child)) {
            // The watcher has gone: a new one takes this child.
            ::close(m_socket);
            m_socket = -1;
            if (start())
                send(child);
        }
        ::close(child);
    }

private:
    bool start()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        const pid_t middle = ::fork();
        if (middle == 0) {
            const pid_t watcher = ::fork();
            if (watcher == 0)
                runWatcher(ends[1]);
            ::_exit(watcher < 0 ? 1 : 0);
        }
        ::close(ends[1]);
        if (middle < 0) {
            ::close(ends[0]);
            return false;
        }
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ::close(ends[0]);
            return false;
        }
        m_socket = ends[0];
        return true;
    }

    bool send(int child) const
    {
        DescriptorMessage message;
        cmsghdr *header = CMSG_FIRSTHDR(&message.header);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &child, sizeof(child));
        ssize_t sent = -1;
        do {
            sent = ::sendmsg(m_socket, &message.header, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent == 1;
    }

    std::mutex m_mutex;
    int m_socket = -1;
};

Watcher &watcher()
{
    static Watcher instance;
    return instance;
}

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
    // has one, for ports below 1024) as a user who lacks them: the watcher then ends it.
    QObject::connect(&child, &QProcess::started, &child, [&child] { watcher().watch(pid_t(child.processId())); });
}

} // namespace korvel::tunnel
