/*
 * Ties children to their parent's life and reaps them; a pid of -1 marks one already gone.
 */
#include "process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::helper {

bool dieWithParent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl triggers no signal, so compare.
    return getppid() == parent;
}

bool childAlive(pid_t &pid)
{
    if (pid <= 0)
        return false;
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == 0)
        return true;
    pid = -1;
    return false;
}

void killChild(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

} // namespace korvel::helper
