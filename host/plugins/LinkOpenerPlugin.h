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
    std::function<bool(const QString &scheme)> hasSchemeHandler;
    std::function<bool(const QUrl &url)> open;

    // The desktop's own: the registered scheme handlers and QDesktopServices.
    [[nodiscard]] static LinkHandlers desktop();
};

// Answers whether a link can be opened and opens it in the desktop's default handler.
class LinkOpenerPlugin
{
public:
    static void registerWithRegistrar(engine::PluginRegistrar *registrar);
    static void registerWithRegistrar(engine::PluginRegistrar *registrar, LinkHandlers handlers);

    // A valid URL whose scheme the desktop handles: http(s) with a host, mailto with an address,
    // or any scheme with a registered handler.
    [[nodiscard]] static bool canLaunch(const QString &link, const LinkHandlers &handlers);
};

} // namespace korvel::host
