#pragma once

#include <QByteArray>
#include <QString>

namespace korvel::autostart {

// The argument the login entry starts the client with, so it knows the session started it.
inline constexpr auto loginArgument = "--autostart";

// Where this platform keeps the client's login entry (chosen in CMake): an XDG autostart entry on
// Linux, a launch agent on macOS.
[[nodiscard]] QString entryPath();
// The entry that starts `executable` with the login argument.
[[nodiscard]] QByteArray entryContent(const QString &executable);

// The executable an entry of entryContent()'s form starts; empty when the content is not one.
[[nodiscard]] QString entryExecutable(const QByteArray &content);

// Writes (whole, atomically) or removes the entry. False with the reason in *error when it failed.
bool setEnabled(bool enabled, const QString &executable, QString *error = nullptr);

// What reconcile() had to do.
enum class Reconciled {
    unchanged, // the entry already matched the setting
    removed,   // an entry left behind while the setting is off
    rewritten, // the entry was missing, unreadable, or started an executable that is gone
    failed,    // it had to change and could not (*error says why)
};

// Makes the entry follow the setting at start: gone when `enabled` is false, and when it is true one
// that starts an executable that exists (another copy of the client that still exists is left alone).
Reconciled reconcile(bool enabled, const QString &executable, QString *error = nullptr);

} // namespace korvel::autostart
