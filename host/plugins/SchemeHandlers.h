#pragma once

#include <QString>

namespace korvel::host {

// Whether the desktop has an application registered for links of `scheme` (lower case, no colon).
// One backend per platform, chosen in CMake.
[[nodiscard]] bool hasDesktopSchemeHandler(const QString &scheme);

} // namespace korvel::host
