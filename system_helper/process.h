#pragma once

// Child processes of the helper: forked (no program is run), and never outliving the helper.

#include <sys/types.h>
#include <unistd.h>


namespace korvel::helper {

// Forks a child that is killed with the helper and runs body; answers its pid, or -1.
template<typename Body>
pid_t forkChild(Body body);

// Kills a child at once (it keeps no state worth a graceful end), reaps it and forgets its pid.
void killChild(pid_t &pid);
// True while the child has not ended; once it has, it is reaped and its pid forgotten (-1), so a
// later kill can never reach another process that got the same number.
[[nodiscard]] bool childAlive(pid_t &pid);

// Makes the calling child die with its parent; false when the parent is already gone.
bool dieWithParent(pid_t parent);

template<typename Body>
pid_t forkChild(Body body)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!dieWithParent(parent))
            _exit(1);
        _exit(body());
    }
    return pid;
}

} // namespace korvel::helper
