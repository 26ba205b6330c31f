#pragma once

#include "zeltrun_platform_interface.h"

#include <korvel/engine/BinaryMessenger.h>
#include <korvel/engine/MethodChannel.h>

namespace korvel::tunnel {

// ZeltrunPlatform answered by the host's plug-in over the "zeltrun" channel.
class MethodChannelZeltrun : public ZeltrunPlatform
{
public:
    explicit MethodChannelZeltrun(engine::BinaryMessenger *messenger);

    // Sends "getXRayPath"; a null reply gives nullopt, a failed call throws engine::MethodCallError.
    [[nodiscard]] QCoro::Task<std::optional<QString>> getXRayPath() override;

private:
    engine::MethodChannel m_channel;
};

} // namespace korvel::tunnel
