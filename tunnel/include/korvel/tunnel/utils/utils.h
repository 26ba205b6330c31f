#pragma once

#include "../zeltrun_platform_interface.h"

namespace korvel::tunnel {

// Asks the given platform for the folder of the core executable and returns its reply unchanged.
[[nodiscard]] QCoro::Task<std::optional<QString>> getXRayPath(ZeltrunPlatform &platform);

} // namespace korvel::tunnel
