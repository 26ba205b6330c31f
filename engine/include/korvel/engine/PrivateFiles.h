#pragma once

#include "Export.h"

#include <QByteArray>
#include <QString>

namespace korvel {

// Files that hold the user's secrets (key files, the core configuration, the proxy marker).

// How far a write goes before the new file takes the path's place. A reader, and a process ended
// at any moment, finds the old content or the new, never a part (with `scratch`, or no file).
enum class Durability {
    // The bytes are on stable storage first, and the folder after the rename: a power cut also
    // leaves the old or the new content.
    synced,
    // The system writes the bytes back when it likes (no wait for the disk): after a power cut a
    // file that did not exist before may be found empty. For files that are made again whenever they
    // are needed, or that are stored without a flush by design.
    cached,
    // As cached, and the old file is removed just before the new one takes its place, so the rename
    // replaces nothing (ext4 starts writing a file's data back when it is renamed over another, which
    // took half of each write). For files made anew before each use that nothing reads meanwhile.
    scratch,
};

// Replaces the file at path with bytes, readable and writable by its owner only: the bytes go into
// a new neighbouring file that is renamed over path. A symbolic link planted at path is replaced by
// the file, never followed. Answers false with the reason in *error.
[[nodiscard]] KORVEL_ENGINE_EXPORT bool writePrivateFile(const QString &path, const QByteArray &bytes,
                                                         QString *error = nullptr,
                                                         Durability durability = Durability::synced);

// Makes the folder (parents as usual) and leaves it open to its owner only. Answers false with the
// reason in *error, also when something other than a folder of this user's is at path: a symbolic
// link (never followed), a file, or a folder that belongs to someone else.
[[nodiscard]] KORVEL_ENGINE_EXPORT bool makePrivateFolder(const QString &path, QString *error = nullptr);

} // namespace korvel
