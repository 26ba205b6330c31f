#pragma once

namespace korvel::engine {
class PluginRegistrar;
}

namespace korvel::host {

// Answers the user's documents folder and the client's application-support folder.
class StandardDirectoriesPlugin
{
public:
    static void registerWithRegistrar(engine::PluginRegistrar *registrar);
};

} // namespace korvel::host
