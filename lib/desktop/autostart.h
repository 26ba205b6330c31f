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

// Writes (whole, atomically) or removes the entry. False with the reason in *error when it failed.
bool setEnabled(bool enabled, const QString &executable, QString *error = nullptr);

} // namespace korvel::autostart
