#include "process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace korvel::helper {

namespace {

struct Identity
{
    uid_t uid = 0;
    gid_t gid = 0;
};

// The service user; where the package's user is missing (a build tree, a test), a number no
// account or group has, so no one else's process runs as it. Never root, never nobody.
Identity serviceIdentity()
{
    if (const passwd *user = getpwnam(kServiceUser); user && user->pw_uid != 0)
        return {user->pw_uid, user->pw_gid};
    for (uid_t id = 65533; id >= 65520; --id) {
        if (!getpwuid(id) && !getgrgid(gid_t(id)))
            return {id, gid_t(id)};
    }
    return {0, 0};
}

} // namespace

uid_t serviceUserId()
{
    return serviceIdentity().uid;
}

namespace {

// Standard input and output on /dev/null; every descriptor above standard error closed but keep.
bool closeDescriptors(std::initializer_list<int> keep)
{
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
        return false;
    std::vector<int> kept(keep);
    std::erase_if(kept, [](int fd) { return fd <= STDERR_FILENO; });
    std::sort(kept.begin(), kept.end());
    unsigned from = STDERR_FILENO + 1;
    for (const int fd : kept) {
        if (unsigned(fd) > from && syscall(SYS_close_range, from, unsigned(fd) - 1, 0) != 0)
            return false;
        from = unsigned(fd) + 1;
    }
    return syscall(SYS_close_range, from, UINT_MAX, 0) == 0;
}

bool emptyBoundingSet(int kept)
{
    // Reading one past the kernel's last capability fails.
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        if (capability != kept && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return false;
    }
    return true;
}

// After the change of user: kept alone effective and permitted, none inheritable or ambient.
bool keepOnly(int kept)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[kept / 32].effective = data[kept / 32].permitted = 1u << (kept % 32);
    return syscall(SYS_capset, &header, data) == 0 && prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0
           && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0;
}

} // namespace

bool dieWithParent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl triggers no signal, so compare.
    return getppid() == parent;
}

bool dropPrivileges(std::initializer_list<int> keep, pid_t parent, int kept)
{
    const Identity identity = serviceIdentity();
    if (identity.uid == 0 || !closeDescriptors(keep) || !emptyBoundingSet(kept))
        return false;
    // Changing the user clears every capability unless they are asked to stay.
    if (kept != kNoCapability && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return false;
    if (setgroups(0, nullptr) != 0 || setgid(identity.gid) != 0 || setuid(identity.uid) != 0)
        return false;
    if (kept != kNoCapability && !keepOnly(kept))
        return false;
    // Changing the user clears the parent-death signal: ask for it again.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && dieWithParent(parent);
}

bool childAlive(pid_t &pid)
{
    if (pid <= 0)
        return false;
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (done == 0)
        return true;
    if (done == pid && WIFSTOPPED(status))
        return false;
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
