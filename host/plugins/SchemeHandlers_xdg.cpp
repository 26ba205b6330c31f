#include "SchemeHandlers.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

// True when `file` (a mimeapps.list or mimeinfo.cache) names an application for `mimeType`
// outside its "Removed Associations" group.
bool fileAssociates(const QString &path, const QString &mimeType)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QString group;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        if (group == u"Removed Associations"_s)
            continue;
        const qsizetype equals = line.indexOf(u'=');
        if (equals <= 0 || line.left(equals).trimmed().compare(mimeType, Qt::CaseInsensitive) != 0)
            continue;
        const QStringList apps = line.mid(equals + 1).split(u';', Qt::SkipEmptyParts);
        for (const QString &app : apps) {
            if (!app.trimmed().isEmpty())
                return true;
        }
    }
    return false;
}

} // namespace

bool hasDesktopSchemeHandler(const QString &scheme)
{
    if (scheme.isEmpty())
        return false;
    const QString mimeType = u"x-scheme-handler/"_s + scheme;
    QStringList files;
    for (const QString &dir : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        files.append(dir + u"/mimeapps.list"_s);
    for (const QString &dir : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        files.append(dir + u"/mimeapps.list"_s);
        files.append(dir + u"/mimeinfo.cache"_s);
    }
    for (const QString &path : std::as_const(files)) {
        if (fileAssociates(path, mimeType))
            return true;
    }
    return false;
}

} // namespace korvel::host
