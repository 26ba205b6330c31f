#include "autostart.h"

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

} // namespace korvel::autostart
