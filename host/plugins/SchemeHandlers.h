#pragma once

#include <QString>

#include <chrono>
#include <functional>

namespace korvel::host {

// How long the desktop may take to say whether it has a handler before the answer is no.
inline constexpr std::chrono::milliseconds kSchemeHandlerTimeout{3000};

// Asks the desktop whether it has a default application for links of `scheme` (lower case, no
// colon). `answer` runs exactly once, later on the event loop; a desktop that cannot tell within
// `timeout` counts as one without a handler. One backend per platform, chosen in CMake.
void askDesktopSchemeHandler(const QString &scheme, std::function<void(bool hasHandler)> answer,
                             std::chrono::milliseconds timeout = kSchemeHandlerTimeout);

} // namespace korvel::host
