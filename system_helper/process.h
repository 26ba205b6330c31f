#pragma once

// Child processes of the helper: forked (no program is run), and never outliving the helper.

#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>

namespace korvel::helper {

// The package's own system user (sysusers.d), that the helper's children serve as.
inline constexpr const char *kServiceUser = "_korvel-vpn";

// The user id the children serve as (the service user, or the spare id chosen in its place).
[[nodiscard]] uid_t serviceUserId();

// Forks a child that is killed with the helper and runs body; answers its pid, or -1.
template<typename Body>
pid_t forkChild(Body body);

// No capability kept.
inline constexpr int kNoCapability = -1;

// A child that serves as the service user (its sockets are bound already) with nothing else of the
// helper's: the descriptors in keep and standard error stay, standard input and output are
// /dev/null, every other descriptor is closed; no capability can come back (bounding set emptied
// but for kept, no new privileges). kept (a CAP_ number) stays effective, and nothing else.
template<typename Body>
pid_t forkUnprivileged(std::initializer_list<int> keep, Body body, int kept = kNoCapability);

// Kills a child at once (it keeps no state worth a graceful end), reaps it and forgets its pid.
void killChild(pid_t &pid);
// True while the child runs; once it has ended or was stopped (SIGSTOP: it serves no one), false.
// An ended one is reaped and its pid forgotten (-1), so a later kill can never reach another
// process that got the same number; a stopped one is left for killChild.
[[nodiscard]] bool childAlive(pid_t &pid);

// Makes the calling child die with its parent; false when the parent is already gone.
bool dieWithParent(pid_t parent);
// In a new child: drops everything forkUnprivileged promises; false when any step failed.
bool dropPrivileges(std::initializer_list<int> keep, pid_t parent, int kept = kNoCapability);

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

template<typename Body>
pid_t forkUnprivileged(std::initializer_list<int> keep, Body body, int kept)
{
    const pid_t parent = getpid();
    return forkChild([keep, parent, body, kept]() -> int {
        if (!dropPrivileges(keep, parent, kept))
            return 1;
        body();
        return 0;
    });
}

} // namespace korvel::helper
