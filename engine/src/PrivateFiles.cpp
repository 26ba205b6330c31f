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

} // namespace

bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error, Durability durability)
{
    if (path.isEmpty())
        return fail(error, u"no file name"_s);
    const QByteArray target = QFile::encodeName(path);
    // mkstemp creates a new file for the owner alone and never opens an existing one or a link.
    QByteArray temporary = target + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return fail(error, systemReason(errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    bool stored = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, bytes)
        && (durability == Durability::cached || ::fsync(fd) == 0);
    int code = stored ? 0 : errno;
    if (::close(fd) != 0 && stored) {
        stored = false;
        code = errno;
    }
    // rename() replaces the entry at target itself: a link there is replaced, its target untouched.
    if (stored && ::rename(temporary.constData(), target.constData()) != 0) {
        stored = false;
        code = errno;
    }
    if (!stored) {
        ::unlink(temporary.constData());
        return fail(error, systemReason(code));
    }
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
    struct stat info{};
    if (::stat(name.constData(), &info) != 0)
        return fail(error, systemReason(errno));
    if (!S_ISDIR(info.st_mode))
        return fail(error, u"it is not a folder"_s);
    // A folder made open to others by an earlier version is closed again.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(name.constData(), S_IRWXU) != 0)
        return fail(error, systemReason(errno));
    return true;
}

} // namespace korvel
