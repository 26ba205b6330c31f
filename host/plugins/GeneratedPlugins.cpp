#include "GeneratedPlugins.h"

#include "LinkOpenerPlugin.h"
#include "NetworkConnectivityPlugin.h"
#include "ScreenInfoPlugin.h"
#include "StandardDirectoriesPlugin.h"
#include "WindowManagerPlugin.h"
#include "ZeltrunPlugin.h"

#include <korvel/engine/PluginRegistry.h>

using namespace Qt::StringLiterals;

void RegisterGeneratedPlugins(korvel::engine::PluginRegistry *registry)
{
    using namespace korvel::host;
    NetworkConnectivityPlugin::registerWithRegistrar(registry->registrarForPlugin(u"NetworkConnectivityPlugin"_s));
    ZeltrunPlugin::registerWithRegistrar(registry->registrarForPlugin(u"ZeltrunPlugin"_s));
    StandardDirectoriesPlugin::registerWithRegistrar(registry->registrarForPlugin(u"StandardDirectoriesPlugin"_s));
    ScreenInfoPlugin::registerWithRegistrar(registry->registrarForPlugin(u"ScreenInfoPlugin"_s));
    LinkOpenerPlugin::registerWithRegistrar(registry->registrarForPlugin(u"LinkOpenerPlugin"_s));
    WindowManagerPlugin::registerWithRegistrar(registry->registrarForPlugin(u"WindowManagerPlugin"_s));
}
