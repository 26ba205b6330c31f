#include "korvel/engine/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

QString systemReason(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *next = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        left -= written;
    }
    return true;
}

// Makes the rename itself durable: the folder's entry is what a power cut would otherwise lose.
bool syncFolderOf(const QByteArray &target, int *code)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArrayLiteral(".") : slash == 0 ? QByteArrayLiteral("/") : target.left(slash);
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *code = errno;
        return false;
    }
    // A file system that cannot sync a folder (EINVAL) keeps nothing there to sync.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    *code = synced ? 0 : errno;
    ::close(fd);
    return synced;
}

} // namespace

bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error, Durability durability)
{
    if (path.isEmpty())
        return fail(error, u"no file name"_s);
    const QByteArray target = QFile::encodeName(path);
    // mkostemp creates a new file for the owner alone and never opens an existing one or a link; the
    // descriptor is close-on-exec from the start, so a core launched meanwhile cannot inherit it.
    QByteArray temporary = target + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(error, systemReason(errno));
    bool stored = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, bytes)
        && (durability != Durability::synced || ::fsync(fd) == 0);
    int code = stored ? 0 : errno;
    if (::close(fd) != 0 && stored) {
        stored = false;
        code = errno;
    }
    // rename() replaces the entry at target itself: a link there is replaced, its target untouched
    // (as unlink() removes the link, not its target).
    if (stored && durability == Durability::scratch)
        ::unlink(target.constData());
    if (stored && ::rename(temporary.constData(), target.constData()) != 0) {
        stored = false;
        code = errno;
    }
    if (!stored) {
        ::unlink(temporary.constData());
        return fail(error, systemReason(code));
    }
    if (durability == Durability::synced && !syncFolderOf(target, &code))
        return fail(error, u"the file was replaced, but its folder could not be synced: "_s + systemReason(code));
    return true;
}

bool makePrivateFolder(const QString &path, QString *error)
{
    if (path.isEmpty())
        return fail(error, u"no folder name"_s);
    const QString folder = QDir::cleanPath(path);
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        return fail(error, u"its parent folder cannot be created"_s);
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), S_IRWXU) != 0 && errno != EEXIST)
        return fail(error, systemReason(errno));
    // Opened without following a link, and checked and closed through that same descriptor: what is
    // judged is what gets used, even if the path is swapped in between.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        // With both flags Linux answers ENOTDIR for a link too: tell the two apart for the message.
        struct stat entry{};
        if (code == ELOOP || (code == ENOTDIR && ::lstat(name.constData(), &entry) == 0 && S_ISLNK(entry.st_mode)))
            return fail(error, u"it is a symbolic link, not a folder"_s);
        if (code == ENOTDIR)
            return fail(error, u"it is not a folder"_s);
        return fail(error, systemReason(code));
    }
    struct stat info{};
    QString problem;
    if (::fstat(fd, &info) != 0)
        problem = systemReason(errno);
    else if (info.st_uid != ::geteuid())
        problem = u"it belongs to another user"_s;
    // A folder made open to others by an earlier version is closed again.
    else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, S_IRWXU) != 0)
        problem = systemReason(errno);
    ::close(fd);
    return problem.isEmpty() || fail(error, problem);
}

} // namespace korvel
