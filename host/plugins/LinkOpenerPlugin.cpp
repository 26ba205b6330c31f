#include "LinkOpenerPlugin.h"

#include "SchemeHandlers.h"

#include <korvel/engine/Channels.h>
#include <korvel/engine/MethodChannel.h>
#include <korvel/engine/PluginRegistry.h>

#include <QDesktopServices>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

QString urlArgument(const QVariant &arguments)
{
    const QVariant url = arguments.toMap().value(u"url"_s);
    return url.typeId() == QMetaType::QString ? url.toString() : QString();
}

} // namespace

LinkHandlers LinkHandlers::desktop()
{
    return {&hasDesktopSchemeHandler, [](const QUrl &url) { return QDesktopServices::openUrl(url); }};
}

bool LinkOpenerPlugin::canLaunch(const QString &link, const LinkHandlers &handlers)
{
    if (link.isEmpty())
        return false;
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http"_s || scheme == u"https"_s)
        return !url.host().isEmpty();
    if (scheme == u"mailto"_s)
        return !url.path().isEmpty();
    return handlers.hasSchemeHandler && handlers.hasSchemeHandler(scheme);
}

void LinkOpenerPlugin::registerWithRegistrar(engine::PluginRegistrar *registrar)
{
    registerWithRegistrar(registrar, LinkHandlers::desktop());
}

void LinkOpenerPlugin::registerWithRegistrar(engine::PluginRegistrar *registrar, LinkHandlers handlers)
{
    const engine::MethodChannel channel(registrar->messenger(), channels::linkOpener);
    channel.setMethodCallHandler([handlers = std::move(handlers)](const engine::MethodCall &call,
                                                                  const engine::MethodResult &result) {
        const QString link = urlArgument(call.arguments);
        if (call.method == u"canLaunch"_s) {
            result.success(canLaunch(link, handlers));
        } else if (call.method == u"launch"_s) {
            // Only links that pass the same check ever reach the desktop.
            result.success(canLaunch(link, handlers) && handlers.open && handlers.open(QUrl(link, QUrl::StrictMode)));
        } else {
            result.notImplemented();
        }
    });
}

} // namespace korvel::host
