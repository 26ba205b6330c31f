#include "ExecutableSearch.h"

#include <QDir>
#include <QFileInfo>

namespace korvel::host {

QString findOnAbsolutePath(const QString &name, const QString &searchPath)
{
    const QStringList entries = searchPath.split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        if (QDir::isRelativePath(entry))
            continue;
        const QFileInfo candidate(QDir(entry).filePath(name));
        if (candidate.isFile() && candidate.isExecutable())
            return QDir::cleanPath(candidate.filePath());
    }
    return {};
}

} // namespace korvel::host
