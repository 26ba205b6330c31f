#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace korvel::engine {
class PluginRegistrar;
}

namespace korvel::host {

// What hands links to the desktop; tests put recorders here so nothing is opened.
struct LinkHandlers
{
    // Asks whether the desktop has a handler for the scheme; answers once, later.
    std::function<void(const QString &scheme, std::function<void(bool hasHandler)> answer)> hasSchemeHandler;
    std::function<bool(const QUrl &url)> open;

    // The desktop's own: its default handlers (askDesktopSchemeHandler) and QDesktopServices.
    [[nodiscard]] static LinkHandlers desktop();
};

// Answers whether a link can be opened and opens it in the desktop's default handler.
class LinkOpenerPlugin
{
public:
    static void registerWithRegistrar(engine::PluginRegistrar *registrar);
    static void registerWithRegistrar(engine::PluginRegistrar *registrar, LinkHandlers handlers);

    // The scheme of a link the client may hand over: a valid http(s) link with a host or a mailto
    // link with an address. Empty for anything else, whatever the desktop could open.
    [[nodiscard]] static QString launchableScheme(const QString &link);
};

} // namespace korvel::host
