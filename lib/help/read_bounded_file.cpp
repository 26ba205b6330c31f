#include "read_bounded_file.h"

#include <QFile>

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

} // namespace korvel
