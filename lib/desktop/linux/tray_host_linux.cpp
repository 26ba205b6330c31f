#include "desktop/tray_host.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

// GNOME (with the AppIndicator extension) and KDE Plasma both run the StatusNotifierItem watcher;
// it says whether a host shows the items. Qt's own tray icon asks the same before it makes one.
const QString kWatcherService = u"org.kde.StatusNotifierWatcher"_s;
const QString kWatcherPath = u"/StatusNotifierWatcher"_s;

class StatusNotifierHost final : public TrayHost
{
    Q_OBJECT
public:
    StatusNotifierHost()
    {
        // Platforms without a desktop (offscreen, minimal) give Qt no tray icon at all.
        const QString platform = QGuiApplication::platformName();
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (platform == u"offscreen"_s || platform == u"minimal"_s || !bus.isConnected()) {
            m_known = true;
            return;
        }
        auto *watcher = new QDBusServiceWatcher(kWatcherService, bus,
                                                QDBusServiceWatcher::WatchForRegistration
                                                    | QDBusServiceWatcher::WatchForUnregistration,
                                                this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierHost::ask);
        connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { answer(false); });
        bus.connect(kWatcherService, kWatcherPath, kWatcherService, u"StatusNotifierHostRegistered"_s, this,
                    SLOT(ask()));
        ask();
    }

    [[nodiscard]] bool isAvailable() const override { return m_available; }
    [[nodiscard]] bool isKnown() const override { return m_known; }

private slots:
    // Never a blocking call: the desktop may be slow, and the start must not wait on it.
    void ask()
    {
        QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                          u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
        get << kWatcherService << u"IsStatusNotifierHostRegistered"_s;
        auto *pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get, 2000), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
            const QDBusPendingReply<QDBusVariant> reply = *call;
            answer(!reply.isError() && reply.value().variant().toBool());
            call->deleteLater();
        });
    }

private:
    void answer(bool available)
    {
        const bool first = !m_known;
        m_known = true;
        if (!first && available == m_available)
            return;
        m_available = available;
        emit availableChanged();
    }

    bool m_available = false;
    bool m_known = false;
};

} // namespace

std::unique_ptr<TrayHost> createTrayHost()
{
    return std::make_unique<StatusNotifierHost>();
}

} // namespace korvel

#include "tray_host_linux.moc"
