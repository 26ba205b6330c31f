#include "korvel/tunnel/utils/utils.h"

namespace korvel::tunnel {

QCoro::Task<std::optional<QString>> getXRayPath(ZeltrunPlatform &platform)
{
    co_return co_await platform.getXRayPath();
}

} // namespace korvel::tunnel
