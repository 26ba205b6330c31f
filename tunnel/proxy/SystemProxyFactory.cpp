#include "korvel/tunnel/proxy/SystemProxy.h"

#if defined(KORVEL_PROXY_GSETTINGS)
#include "korvel/tunnel/linux/GsettingsProxy.h"
#else
#include "korvel/tunnel/macos/NetworksetupProxy.h"
#endif

namespace korvel::tunnel {

std::unique_ptr<SystemProxy> createSystemProxy()
{
#if defined(KORVEL_PROXY_GSETTINGS)
    return std::make_unique<GsettingsProxy>();
#else
    return std::make_unique<NetworksetupProxy>();
#endif
}

} // namespace korvel::tunnel
