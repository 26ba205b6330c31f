#pragma once

#include <QVariantList>

namespace korvel::engine {
class PluginRegistrar;
}

namespace korvel::host {

// Lists the screens with their logical size and pixel ratio.
class ScreenInfoPlugin
{
public:
    static void registerWithRegistrar(engine::PluginRegistrar *registrar);

    // [{name, width, height, devicePixelRatio}], the primary screen first.
    [[nodiscard]] static QVariantList screens();
};

} // namespace korvel::host
