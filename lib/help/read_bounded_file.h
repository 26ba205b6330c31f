#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace korvel {

// The client's own small files (key files, settings) are read with a size bound.
// The file's bytes; nullopt when it is missing, larger than maxBytes or cannot be read.
[[nodiscard]] std::optional<QByteArray> readBoundedFile(const QString &path, qint64 maxBytes);

} // namespace korvel
