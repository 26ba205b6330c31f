#pragma once

#include <QObject>

#include <memory>

namespace korvel::tunnel {

// Tells when the path to the VPN server may have changed under a running tunnel: the whole-system
// mode re-applies what depends on the network then. Watching starts with the object.
class NetworkEvents : public QObject
{
    Q_OBJECT
public:
    enum class Change { resumed, network };
    Q_ENUM(Change)

    using QObject::QObject;
    ~NetworkEvents() override = default;

    // False where nothing is watched (the null backend).
    [[nodiscard]] virtual bool isWatching() const = 0;
    // True between logind's PrepareForSleep(true) and PrepareForSleep(false).
    [[nodiscard]] virtual bool isSleeping() const = 0;

signals:
    void goingToSleep();
    // After a wake-up, or after the default route or the link that carries it changed. Changes close
    // together arrive as one, once they have settled; none is emitted while asleep (the wake-up
    // covers them).
    void changed(korvel::tunnel::NetworkEvents::Change change);
};

// The backend of the platform this build targets.
[[nodiscard]] std::unique_ptr<NetworkEvents> createNetworkEvents(QObject *parent = nullptr);

} // namespace korvel::tunnel
