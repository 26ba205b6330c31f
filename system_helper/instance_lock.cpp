#include "instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace korvel::helper {

namespace {

constexpr const char *kFolder = "/run/korvel-vpn";

// The folder, made root's and writable by root alone; false when it is anything else.
bool safeFolder()
{
    if (mkdir(kFolder, 0755) != 0 && errno != EEXIST)
        return false;
    struct stat status{};
    return lstat(kFolder, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0
           && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Open and locked, and still the file at path (not one a finishing helper has just removed).
int tryLock(const char *path, bool create = true)
{
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0)
        return -1;
    struct stat opened{};
    struct stat named{};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && opened.st_uid == 0
        && stat(path, &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev)
        return fd;
    close(fd);
    return -1;
}

// Lock files of helpers that were killed (a SIGKILL leaves the file, not the lock): each one no one
// holds is removed. One a helper is taking meanwhile is safe: it finds its name gone and starts over.
void removeStale(const char *own)
{
    DIR *folder = opendir(kFolder);
    if (!folder)
        return;
    while (const dirent *entry = readdir(folder)) {
        char path[96];
        if (entry->d_type != DT_REG
            || std::snprintf(path, sizeof path, "%s/%s", kFolder, entry->d_name) >= int(sizeof path)
            || std::strcmp(path, own) == 0)
            continue;
        const int fd = tryLock(path, false);
        if (fd < 0)
            continue;
        unlink(path);
        close(fd);
    }
    closedir(folder);
}

} // namespace

InstanceLock::InstanceLock(std::chrono::milliseconds patience)
{
    // Named by the network namespace: helpers of other namespaces (test networks) do not meet.
    struct stat network{};
    if (stat("/proc/self/ns/net", &network) != 0 || !safeFolder())
        return;
    std::snprintf(m_path, sizeof m_path, "%s/system-helper-%llu.lock", kFolder,
                  static_cast<unsigned long long>(network.st_ino));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while ((m_fd = tryLock(m_path)) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (m_fd >= 0)
        removeStale(m_path);
}

InstanceLock::~InstanceLock()
{
    if (m_fd < 0)
        return;
    // Removed while held: a helper waiting for it finds the name gone and makes a new one.
    unlink(m_path);
    close(m_fd);
}

} // namespace korvel::helper
