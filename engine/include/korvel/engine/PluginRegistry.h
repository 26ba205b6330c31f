#pragma once

#include "BinaryMessenger.h"

#include <QString>

class QQuickWindow;

namespace korvel::engine {

// What a plug-in gets to register itself: the messenger for its channels and the window it serves.
class PluginRegistrar
{
public:
    virtual ~PluginRegistrar() = default;
    [[nodiscard]] virtual BinaryMessenger *messenger() const = 0;
    [[nodiscard]] virtual QQuickWindow *window() const = 0;
};

// Hands out one registrar per plug-in class name.
class PluginRegistry
{
public:
    virtual ~PluginRegistry() = default;
    virtual PluginRegistrar *registrarForPlugin(const QString &pluginClassName) = 0;
};

} // namespace korvel::engine
