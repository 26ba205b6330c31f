#include "NetworkConnectivityPlugin.h"

#include <korvel/engine/Channels.h>
#include <korvel/engine/MethodChannel.h>
#include <korvel/engine/PluginRegistry.h>

using namespace Qt::StringLiterals;

namespace korvel::host {

QString NetworkConnectivityPlugin::connectivityName(QNetworkInformation::Reachability reachability,
                                                    QNetworkInformation::TransportMedium medium)
{
    using R = QNetworkInformation::Reachability;
    using M = QNetworkInformation::TransportMedium;
    switch (reachability) {
    case R::Unknown:
        return u"unknown"_s;
    case R::Disconnected:
        return u"none"_s;
    case R::Local:
    case R::Site:
    case R::Online:
        break;
    }
    switch (medium) {
    case M::WiFi:
        return u"wifi"_s;
    case M::Ethernet:
        return u"ethernet"_s;
    case M::Cellular:
        return u"mobile"_s;
    case M::Bluetooth:
    case M::Unknown:
        break;
    }
    return u"other"_s;
}

void NetworkConnectivityPlugin::registerWithRegistrar(engine::PluginRegistrar *registrar)
{
    const engine::MethodChannel channel(registrar->messenger(), channels::connectivity);
    channel.setMethodCallHandler([](const engine::MethodCall &call, const engine::MethodResult &result) {
        if (call.method != u"check"_s) {
            result.notImplemented();
            return;
        }
        // Loaded on the first check, not at start-up: the backend pulls in GLib/GIO or a D-Bus client
        // that would delay the first frame and stay resident in a client that may never ask.
        // Without a backend (no network service on this system) every check answers "unknown".
        if (!QNetworkInformation::instance())
            QNetworkInformation::loadDefaultBackend();
        const QNetworkInformation *info = QNetworkInformation::instance();
        if (!info) {
            result.success(u"unknown"_s);
            return;
        }
        result.success(connectivityName(info->reachability(), info->transportMedium()));
    });
}

} // namespace korvel::host
