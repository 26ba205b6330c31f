#pragma once

#include "../network/NetworkEvents.h"

#include <QDBusConnection>
#include <QHash>
#include <QTimer>

#include <chrono>

struct nlmsghdr;

namespace korvel::tunnel {

// Linux: the kernel's routing messages (rtnetlink, no root needed) for the main table's default
// routes and the links that carry them, and logind's PrepareForSleep on the system bus. Routes in
// other tables (the whole-system mode's own table among them), loopback and links that never carried
// a default route are left alone, so a re-apply never triggers another.
class NetlinkNetworkEvents : public NetworkEvents
{
    Q_OBJECT
public:
    // A change waits for `quiet` without further changes, but no longer than `longest` after the
    // first one, so a burst (a new network's routes, a link bouncing) arrives as one.
    struct Settle
    {
        std::chrono::milliseconds quiet{1000};
        std::chrono::milliseconds longest{5000};
    };

    // Watches the network of the calling thread's namespace; sleep only where `systemBus` is
    // connected and logind on it.
    NetlinkNetworkEvents(QDBusConnection systemBus, Settle settle, QObject *parent = nullptr);
    ~NetlinkNetworkEvents() override;

    [[nodiscard]] bool isWatching() const override { return m_socket >= 0; }
    [[nodiscard]] bool isSleeping() const override { return m_sleeping; }

private Q_SLOTS:
    void onPrepareForSleep(bool start);

private:
    struct Link
    {
        unsigned flags = 0; // the running-state flags only: up, lower up, running, dormant
        int operstate = 0;
        bool loopback = false;
        // Carries, or carried, a default route of the main table: its going up or down moves the
        // path. Kept until the link goes, since the kernel drops IPv4 routes of a downed link silently.
        bool carrier = false;
    };

    void watchSleep();
    void readMessages();
    // Learns the links and default routes as they are now (on start, and after lost messages).
    void load();
    // Takes in one message; true when it changes the path to the outside.
    bool take(const nlmsghdr *message);
    void noteChange();
    void settled();

    QDBusConnection m_bus;
    Settle m_settle;
    int m_socket = -1;
    QHash<int, Link> m_links;
    QTimer m_quiet;
    QTimer m_deadline;
    bool m_sleeping = false;
};

} // namespace korvel::tunnel
