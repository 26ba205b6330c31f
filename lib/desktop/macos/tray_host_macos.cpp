#include "desktop/tray_host.h"

namespace korvel {

namespace {

// The menu bar always takes status items.
class MenuBarHost final : public TrayHost
{
public:
    [[nodiscard]] bool isAvailable() const override { return true; }
    [[nodiscard]] bool isKnown() const override { return true; }
};

} // namespace

std::unique_ptr<TrayHost> createTrayHost()
{
    return std::make_unique<MenuBarHost>();
}

} // namespace korvel
