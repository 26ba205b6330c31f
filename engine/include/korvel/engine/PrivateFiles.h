#pragma once

#include "Export.h"

#include <QByteArray>
#include <QString>

namespace korvel {

// Files that hold the user's secrets (key files, the core configuration, the proxy marker).

// Replaces the file at path with bytes, readable and writable by its owner only: the bytes go into
// a new neighbouring file that is synced and renamed over path, so a reader sees the old or the new
// content, never a part. A symbolic link planted at path is replaced by the file, never followed.
// Answers false with the reason in *error.
[[nodiscard]] KORVEL_ENGINE_EXPORT bool writePrivateFile(const QString &path, const QByteArray &bytes,
                                                         QString *error = nullptr);

// Makes the folder (parents as usual) and leaves it open to its owner only. Answers false with the
// reason in *error, also when something other than a folder of this user's is at path.
[[nodiscard]] KORVEL_ENGINE_EXPORT bool makePrivateFolder(const QString &path, QString *error = nullptr);

} // namespace korvel
