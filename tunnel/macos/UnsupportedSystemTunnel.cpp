#include "korvel/tunnel/macos/UnsupportedSystemTunnel.h"

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

QCoro::Task<> UnsupportedSystemTunnel::up(SystemTunnelRequest)
{
    throw SystemTunnelError(u"the whole-system mode is not available on this platform"_s);
    co_return;
}

QCoro::Task<> UnsupportedSystemTunnel::down()
{
    co_return;
}

QCoro::Task<> UnsupportedSystemTunnel::release()
{
    co_return;
}

QCoro::Task<> UnsupportedSystemTunnel::cleanUpLeftovers()
{
    co_return;
}

} // namespace korvel::tunnel
