#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace korvel::helper {

namespace {

constexpr const char *kFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

std::vector<char *> argv(const std::string &program, const std::vector<std::string> &arguments)
{
    std::vector<char *> list;
    list.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments)
        list.push_back(const_cast<char *>(argument.c_str()));
    list.push_back(nullptr);
    return list;
}

// In the child: the plain environment every tool gets, whatever the caller had.
[[noreturn]] void execute(const std::string &program, const std::vector<std::string> &arguments)
{
    static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    static char locale[] = "LC_ALL=C";
    char *environment[] = {path, locale, nullptr};
    auto list = argv(program, arguments);
    execve(program.c_str(), list.data(), environment);
    _exit(127);
}

void writeAll(int fd, const std::string &text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += std::size_t(n);
    }
}

void quietOutput()
{
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
}

pid_t start(const std::string &program, const std::vector<std::string> &arguments, const std::string &input,
            bool quiet)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!dieWithParent(parent))
            _exit(1);
        dup2(pipeFds[0], STDIN_FILENO);
        if (quiet)
            quietOutput();
        else
            dup2(STDERR_FILENO, STDOUT_FILENO); // the tool's messages never reach the protocol
        execute(program, arguments);
    }
    close(pipeFds[0]);
    if (pid > 0)
        writeAll(pipeFds[1], input);
    close(pipeFds[1]);
    return pid;
}

} // namespace

std::string findProgram(const std::string &name)
{
    for (const char *folder : kFolders) {
        const std::string path = std::string(folder) + '/' + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

bool dieWithParent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == parent;
}

int runCommand(const std::string &program, const std::vector<std::string> &arguments, const std::string &input,
               bool quiet, std::chrono::milliseconds bound)
{
    const pid_t pid = start(program, arguments, input, quiet);
    if (pid < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawnWithInput(const std::string &program, const std::vector<std::string> &arguments, const std::string &input)
{
    return start(program, arguments, input, true);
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
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

} // namespace korvel::helper
