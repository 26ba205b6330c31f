#pragma once

#include <QNetworkInformation>
#include <QString>

namespace korvel::engine {
class PluginRegistrar;
}

namespace korvel::host {

// Answers the current connectivity on the connectivity channel from the system's network information.
class NetworkConnectivityPlugin
{
public:
    static void registerWithRegistrar(engine::PluginRegistrar *registrar);

    // The channel's name for a reachability and transport medium; "unknown" when the system cannot tell.
    [[nodiscard]] static QString connectivityName(QNetworkInformation::Reachability reachability,
                                                  QNetworkInformation::TransportMedium medium);
};

} // namespace korvel::host
