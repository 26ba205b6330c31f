#include "ScreenInfoPlugin.h"

#include <korvel/engine/Channels.h>
#include <korvel/engine/MethodChannel.h>
#include <korvel/engine/PluginRegistry.h>

#include <QGuiApplication>
#include <QScreen>

using namespace Qt::StringLiterals;

namespace korvel::host {

QVariantList ScreenInfoPlugin::screens()
{
    QVariantList list;
    const QList<QScreen *> all = QGuiApplication::screens(); // primary first
    for (const QScreen *screen : all) {
        const QRect geometry = screen->geometry();
        list.append(QVariantMap{
            {u"name"_s, screen->name()},
            {u"width"_s, geometry.width()},
            {u"height"_s, geometry.height()},
            {u"devicePixelRatio"_s, screen->devicePixelRatio()},
        });
    }
    return list;
}

void ScreenInfoPlugin::registerWithRegistrar(engine::PluginRegistrar *registrar)
{
    const engine::MethodChannel channel(registrar->messenger(), channels::screenInfo);
    channel.setMethodCallHandler([](const engine::MethodCall &call, const engine::MethodResult &result) {
        if (call.method == u"getScreens"_s)
            result.success(screens());
        else
            result.notImplemented();
    });
}

} // namespace korvel::host
