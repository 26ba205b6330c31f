#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace korvel {

// The client's own small files (key files, settings): read with a size bound, written whole.

// The file's bytes; nullopt when it is missing, larger than maxBytes or cannot be read.
[[nodiscard]] std::optional<QByteArray> readBoundedFile(const QString &path, qint64 maxBytes);

// Replaces the file's whole content, owner-only, through a neighbouring file renamed over it, so a
// reader never sees a partial file. On failure answers false and puts the reason in *error.
bool replaceOwnerOnlyFile(const QString &path, const QByteArray &bytes, QString *error = nullptr);

} // namespace korvel
