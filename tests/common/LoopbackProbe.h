#pragma once

// The servers' latency probe as tests run it: the real probe for servers on this machine; any other
// address counts as "no answer" at once, so no test sends a packet off this machine.

#include <korvel/tunnel/latency_probe.h>

#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <memory>

namespace korvel::testing {

inline tunnel::LatencyProbe::Connect loopbackOnlyConnect()
{
    return [real = tunnel::LatencyProbe::tlsConnect()](const tunnel::ProbeEndpoint &endpoint,
                                                        std::function<void(bool)> done) -> std::unique_ptr<QObject> {
        const QHostAddress address(endpoint.host);
        if (endpoint.host == QStringLiteral("localhost") || (!address.isNull() && address.isLoopback()))
            return real(endpoint, std::move(done));
        auto attempt = std::make_unique<QObject>();
        QTimer::singleShot(0, attempt.get(), [done = std::move(done)] { done(false); });
        return attempt;
    };
}

} // namespace korvel::testing
