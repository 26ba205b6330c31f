#pragma once

namespace korvel::engine {
class PluginRegistry;
}

// Registers the host's six native plug-ins with the registry, each once, in a fixed order.
void RegisterGeneratedPlugins(korvel::engine::PluginRegistry *registry);
