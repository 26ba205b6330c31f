#include "owner_only_file.h"

#include <QFile>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace korvel {

std::optional<QByteArray> readBoundedFile(const QString &path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.exists() || file.size() > maxBytes || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The size may have grown since it was looked at: read one byte more than allowed to notice.
    const QByteArray bytes = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > maxBytes)
        return std::nullopt;
    return bytes;
}

bool replaceOwnerOnlyFile(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    const bool stored = file.open(QIODevice::WriteOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(bytes) == bytes.size()
        && file.commit();
    if (!stored) {
        if (error)
            *error = file.errorString().isEmpty() ? u"write failed"_s : file.errorString();
        file.cancelWriting();
    }
    return stored;
}

} // namespace korvel
