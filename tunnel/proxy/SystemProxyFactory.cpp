#include "korvel/tunnel/proxy/SystemProxy.h"

#if defined(KORVEL_PROXY_GSETTINGS)
#include "korvel/tunnel/linux/GsettingsProxy.h"
#include "korvel/tunnel/linux/KdeProxy.h"
#else
#include "korvel/tunnel/macos/NetworksetupProxy.h"
#endif

namespace korvel::tunnel {

std::unique_ptr<SystemProxy> createSystemProxy()
{
#if defined(KORVEL_PROXY_GSETTINGS)
    // Linux: the settings of the desktop that is running, GNOME's unless it is KDE Plasma.
    if (KdeProxy::isRunningDesktop(qEnvironmentVariable("XDG_CURRENT_DESKTOP")))
        return std::make_unique<KdeProxy>();
    return std::make_unique<GsettingsProxy>();
#else
    return std::make_unique<NetworksetupProxy>();
#endif
}

} // namespace korvel::tunnel
