#pragma once

#include <QString>

#include <optional>

namespace korvel::engine {
class PluginRegistrar;
}

namespace korvel::host {

// Tells App where the tunnel core "xray" lives: the client's own core folder, else the first one on PATH.
class ZeltrunPlugin
{
public:
    static void registerWithRegistrar(engine::PluginRegistrar *registrar);
    // Same, with the own core folder given (tests, other layouts).
    static void registerWithRegistrar(engine::PluginRegistrar *registrar, const QString &ownCoreDir);

    // The core folder inside the running client's install tree (bin/../core, or the bundle's Resources/core).
    [[nodiscard]] static QString defaultCoreDir();

    // The folder holding a regular executable file "xray": `ownCoreDir` first, then each absolute entry
    // of `searchPath` (a PATH value) in order; nullopt when there is none.
    [[nodiscard]] static std::optional<QString> findXRayFolder(const QString &ownCoreDir, const QString &searchPath);
};

} // namespace korvel::host
