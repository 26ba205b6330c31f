#pragma once

#include "../system/SystemTunnel.h"

namespace korvel::tunnel {

// macOS: no whole-system mode; the proxy mode is the only one.
class UnsupportedSystemTunnel : public SystemTunnel
{
    Q_OBJECT
public:
    using SystemTunnel::SystemTunnel;

    [[nodiscard]] bool isSupported() const override { return false; }
    QCoro::Task<> up(SystemTunnelRequest request) override;
    QCoro::Task<> down() override;
    QCoro::Task<> release() override;
    QCoro::Task<> cleanUpLeftovers() override;
    [[nodiscard]] bool isUp() const override { return false; }
};

} // namespace korvel::tunnel
