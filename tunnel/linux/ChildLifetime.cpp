#include "korvel/tunnel/process/ChildLifetime.h"

#include <QProcess>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace korvel::tunnel {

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
}

} // namespace korvel::tunnel
