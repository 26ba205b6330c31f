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
    return {[](const QString &scheme, std::function<void(bool)> answer) {
                askDesktopSchemeHandler(scheme, std::move(answer));
            },
            [](const QUrl &url) { return QDesktopServices::openUrl(url); }};
}

QString LinkOpenerPlugin::launchableScheme(const QString &link)
{
    if (link.isEmpty())
        return QString();
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid())
        return QString();
    const QString scheme = url.scheme().toLower();
    if ((scheme == u"http"_s || scheme == u"https"_s) && !url.host().isEmpty())
        return scheme;
    if (scheme == u"mailto"_s && !url.path().isEmpty())
        return scheme;
    return QString();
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
        const bool launch = call.method == u"launch"_s;
        if (!launch && call.method != u"canLaunch"_s) {
            result.notImplemented();
            return;
        }
        const QString link = urlArgument(call.arguments);
        const QString scheme = launchableScheme(link);
        if (scheme.isEmpty() || !handlers.hasSchemeHandler) {
            result.success(false);
            return;
        }
        // Both ask the desktop: only links it has a handler for are ever handed over.
        handlers.hasSchemeHandler(scheme, [handlers, link, launch, result](bool hasHandler) {
            if (!hasHandler || !launch)
                result.success(hasHandler);
            else
                result.success(handlers.open && handlers.open(QUrl(link, QUrl::StrictMode)));
        });
    });
}

} // namespace korvel::host
