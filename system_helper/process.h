#pragma once

// Child processes of the helper: always a fixed program with an argument list (no shell), a
// minimal environment, and never outliving the helper.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvel::helper {

// The program's full path in the system folders only (never PATH from the caller), or empty.
[[nodiscard]] std::string findProgram(const std::string &name);

// Runs program with arguments, writes input to its standard input, and waits (bounded).
// Answers its exit code, or -1 when it could not run or was killed for taking too long. Its
// messages go to the helper's standard error unless quiet (a failure that is expected).
int runCommand(const std::string &program, const std::vector<std::string> &arguments,
               const std::string &input = {}, bool quiet = false,
               std::chrono::milliseconds bound = std::chrono::seconds(10));

// Starts program with the text on its standard input and its output discarded; it is killed when
// the helper dies in any way. Answers its pid, or -1.
pid_t spawnWithInput(const std::string &program, const std::vector<std::string> &arguments, const std::string &input);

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
