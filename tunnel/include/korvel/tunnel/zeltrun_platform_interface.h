#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace korvel::tunnel {

// The native side of tunnel control, as the controller sees it.
class ZeltrunPlatform
{
public:
    virtual ~ZeltrunPlatform() = default;

    // Folder that holds the "xray" executable, or nullopt when the native side does not know one.
    [[nodiscard]] virtual QCoro::Task<std::optional<QString>> getXRayPath() = 0;
};

} // namespace korvel::tunnel
