#include "desktop/notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

// org.freedesktop.Notifications on the session bus (GNOME Shell, Plasma and every notification daemon).
class FreedesktopNotifier final : public Notifier
{
public:
    void notify(const QString &title, const QString &body) override
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.Notifications"_s,
                                                           u"/org/freedesktop/Notifications"_s,
                                                           u"org.freedesktop.Notifications"_s, u"Notify"_s);
        const QVariantMap hints{{u"desktop-entry"_s, u"korvel-vpn"_s}};
        call << u"KORVEL VPN"_s << uint(0) << u"korvel-vpn"_s << title << body << QStringList() << hints << int(-1);
        // Nobody waits for the answer: a desktop without a notification service just shows nothing.
        bus.asyncCall(call);
    }
};

} // namespace

std::unique_ptr<Notifier> createNotifier()
{
    return std::make_unique<FreedesktopNotifier>();
}

} // namespace korvel
