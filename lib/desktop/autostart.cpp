#include "autostart.h"

#include "help/read_bounded_file.h"

#include "korvel/engine/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace korvel::autostart {

bool setEnabled(bool enabled, const QString &executable, QString *error)
{
    const QString path = entryPath();
    if (path.isEmpty()) {
        if (error)
            *error = u"no folder for login entries"_s;
        return false;
    }
    if (!enabled) {
        if (!QFileInfo::exists(path) || QFile::remove(path))
            return true;
        if (error)
            *error = u"the login entry could not be removed"_s;
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).path())) {
        if (error)
            *error = u"the folder for login entries could not be made"_s;
        return false;
    }
    return writePrivateFile(path, entryContent(executable), error);
}

Reconciled reconcile(bool enabled, const QString &executable, QString *error)
{
    const QString path = entryPath();
    const QFileInfo entry(path);
    const bool present = !path.isEmpty() && (entry.exists() || entry.isSymLink());
    if (!enabled) {
        if (!present)
            return Reconciled::unchanged;
        return setEnabled(false, executable, error) ? Reconciled::removed : Reconciled::failed;
    }
    if (present) {
        // Entries are a few hundred bytes; anything far larger is not ours.
        const auto content = readBoundedFile(path, 64 * 1024);
        const QString started = content ? entryExecutable(*content) : QString();
        if (!started.isEmpty() && QFileInfo(started).isExecutable() && QFileInfo(started).isFile())
            return Reconciled::unchanged;
    }
    return setEnabled(true, executable, error) ? Reconciled::rewritten : Reconciled::failed;
}

} // namespace korvel::autostart
