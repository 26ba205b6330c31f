#include "korvel/tunnel/system/SystemTunnel.h"

#if defined(KORVEL_SYSTEM_TUNNEL_HELPER)
#include "korvel/tunnel/linux/HelperSystemTunnel.h"
#else
#include "korvel/tunnel/macos/UnsupportedSystemTunnel.h"
#endif

namespace korvel::tunnel {

std::unique_ptr<SystemTunnel> createSystemTunnel(const QString &helperProgram)
{
#if defined(KORVEL_SYSTEM_TUNNEL_HELPER)
    return std::make_unique<HelperSystemTunnel>(HelperSystemTunnel::defaultLaunch(helperProgram));
#else
    Q_UNUSED(helperProgram)
    return std::make_unique<UnsupportedSystemTunnel>();
#endif
}

} // namespace korvel::tunnel
