#pragma once

// The desktop's side of the session bus, for tests that run on a private bus (dbus-run-session):
// a stand-in tray host (org.kde.StatusNotifierWatcher that records registrations), a stand-in
// notification service (org.freedesktop.Notifications that records every Notify), and a reader of
// the client's tray item that asks it what a tray host asks (its properties, its com.canonical.dbusmenu
// menu) and clicks its entries. They all sit on a connection of their own, so the client, on the
// process's session-bus connection, reaches them through the bus daemon as it would reach Plasma.
//
// The stand-ins answer on a thread of their own: Qt's tray icon asks the tray host with blocking
// calls from the client's thread. Calls into the client are asynchronous and waited for with a
// bounded loop that keeps the client's event loop running.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QThread>
#include <QTest>
#include <QVariantMap>

#include <optional>

namespace korvel::testing {

inline QDBusConnection standInBus()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("korvel-desktop-stand-ins"));
}

// Runs `step` on the thread `object` lives in and waits for it.
template<typename Step>
bool onThreadOf(QObject *object, Step step)
{
    if (object->thread() == QThread::currentThread())
        return step();
    bool done = false;
    QMetaObject::invokeMethod(object, [&done, &step] { done = step(); }, Qt::BlockingQueuedConnection);
    return done;
}

// The thread the stand-ins answer on, for the whole test run.
inline QThread *standInThread()
{
    static QThread *thread = [] {
        auto *started = new QThread;
        started->setObjectName(QStringLiteral("desktop stand-ins"));
        started->start();
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, started, [started] {
            started->quit();
            started->wait();
        });
        return started;
    }();
    return thread;
}

// Puts a stand-in on the bus under `service`, answering on the stand-ins' thread.
inline bool publishStandIn(QObject *standIn, const QString &path, const QString &service,
                           QDBusConnection::RegisterOptions options)
{
    standIn->moveToThread(standInThread());
    return onThreadOf(standIn, [&] {
        QDBusConnection bus = standInBus();
        return bus.registerObject(path, standIn, options) && bus.registerService(service);
    });
}

// Takes it off the bus again and hands it back to the calling thread, where it is deleted.
inline void withdrawStandIn(QObject *standIn, const QString &path, const QString &service)
{
    QThread *owner = QThread::currentThread();
    onThreadOf(standIn, [&] {
        QDBusConnection bus = standInBus();
        bus.unregisterService(service);
        bus.unregisterObject(path);
        standIn->moveToThread(owner);
        return true;
    });
}

// Sends `call` on the stand-ins' connection and waits (bounded) for its reply.
inline std::optional<QDBusMessage> callClient(const QDBusMessage &call, int timeoutMs = 5000)
{
    QDBusPendingCall pending = standInBus().asyncCall(call, timeoutMs);
    if (!QTest::qWaitFor([&pending] { return pending.isFinished(); }, timeoutMs + 1000))
        return std::nullopt;
    const QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return reply;
}

class StandInTrayHost : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    struct Item
    {
        QString service;
        QString path;
    };

    // Takes the watcher's name on the bus; false when that failed.
    bool start()
    {
        return publishStandIn(this, QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.kde.StatusNotifierWatcher"),
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties
                                  | QDBusConnection::ExportAllSignals);
    }
    ~StandInTrayHost() override
    {
        withdrawStandIn(this, QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.kde.StatusNotifierWatcher"));
    }

    [[nodiscard]] QList<Item> items() const
    {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }
    [[nodiscard]] QStringList registeredItems() const
    {
        QMutexLocker lock(&m_mutex);
        QStringList names;
        for (const Item &item : m_items)
            names << item.service + item.path;
        return names;
    }
    [[nodiscard]] bool isHostRegistered() const { return true; }
    [[nodiscard]] int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString &serviceOrPath)
    {
        // An item names either its bus name (path /StatusNotifierItem) or its object path.
        QMutexLocker lock(&m_mutex);
        if (serviceOrPath.startsWith(u'/'))
            m_items.append({message().service(), serviceOrPath});
        else
            m_items.append({serviceOrPath, QStringLiteral("/StatusNotifierItem")});
        emit StatusNotifierItemRegistered(serviceOrPath);
    }
    void RegisterStatusNotifierHost(const QString &) {}

signals:
    void StatusNotifierItemRegistered(const QString &item);
    void StatusNotifierItemUnregistered(const QString &item);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex m_mutex;
    QList<Item> m_items;
};

class StandInNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification
    {
        QString appName;
        QString summary;
        QString body;
    };

    bool start()
    {
        return publishStandIn(this, QStringLiteral("/org/freedesktop/Notifications"),
                              QStringLiteral("org.freedesktop.Notifications"), QDBusConnection::ExportAllSlots);
    }
    ~StandInNotifications() override
    {
        withdrawStandIn(this, QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"));
    }

    [[nodiscard]] QList<Notification> received() const
    {
        QMutexLocker lock(&m_mutex);
        return m_received;
    }

public slots:
    uint Notify(const QString &appName, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int)
    {
        QMutexLocker lock(&m_mutex);
        m_received.append({appName, summary, body});
        return uint(m_received.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    void CloseNotification(uint) {}

private:
    mutable QMutex m_mutex;
    QList<Notification> m_received;
};

// The client's tray item as the tray host sees it.
class TrayItemReader
{
public:
    struct MenuEntry
    {
        int id = 0;
        QString label;
        bool enabled = true;
        bool visible = true;
        bool separator = false;
        bool checkable = false;
        bool checked = false;
    };

    explicit TrayItemReader(StandInTrayHost::Item item)
        : m_item(std::move(item))
    {
    }

    [[nodiscard]] QVariantMap properties() const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(m_item.service, m_item.path,
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("GetAll"));
        call << QStringLiteral("org.kde.StatusNotifierItem");
        const auto reply = callClient(call);
        if (!reply || reply->arguments().isEmpty())
            return {};
        return qdbus_cast<QVariantMap>(reply->arguments().first());
    }

    // The tooltip's title and text.
    [[nodiscard]] QString toolTip() const
    {
        const QVariant tip = properties().value(QStringLiteral("ToolTip"));
        if (!tip.canConvert<QDBusArgument>())
            return {};
        const QDBusArgument argument = tip.value<QDBusArgument>();
        QString iconName, title, text;
        argument.beginStructure();
        argument >> iconName;
        readPixmaps(argument);
        argument >> title >> text;
        argument.endStructure();
        return text.isEmpty() ? title : title + u'\n' + text;
    }

    // What tells the icons apart: the icon's name and its pixels.
    [[nodiscard]] QByteArray iconSignature() const
    {
        const QVariantMap all = properties();
        QByteArray signature = all.value(QStringLiteral("IconName")).toString().toUtf8();
        const QVariant pixmaps = all.value(QStringLiteral("IconPixmap"));
        if (pixmaps.canConvert<QDBusArgument>())
            signature += readPixmaps(pixmaps.value<QDBusArgument>());
        return signature;
    }

    // The menu's top-level entries, in order.
    [[nodiscard]] QList<MenuEntry> menu() const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(m_item.service, menuPath(), QStringLiteral("com.canonical.dbusmenu"),
                                                           QStringLiteral("GetLayout"));
        call << 0 << -1 << QStringList();
        const auto reply = callClient(call);
        if (!reply || reply->arguments().size() < 2)
            return {};
        QList<MenuEntry> entries;
        const QDBusArgument root = reply->arguments().at(1).value<QDBusArgument>();
        int id = 0;
        QVariantMap properties;
        root.beginStructure();
        root >> id >> properties;
        root.beginArray();
        while (!root.atEnd()) {
            QDBusVariant child;
            root >> child;
            const QDBusArgument node = child.variant().value<QDBusArgument>();
            MenuEntry entry;
            QVariantMap values;
            node.beginStructure();
            node >> entry.id >> values;
            node.beginArray();
            while (!node.atEnd()) {
                QDBusVariant ignored;
                node >> ignored;
            }
            node.endArray();
            node.endStructure();
            entry.label = values.value(QStringLiteral("label")).toString().remove(u'_');
            entry.enabled = values.value(QStringLiteral("enabled"), true).toBool();
            entry.visible = values.value(QStringLiteral("visible"), true).toBool();
            entry.separator = values.value(QStringLiteral("type")).toString() == QStringLiteral("separator");
            entry.checkable = values.value(QStringLiteral("toggle-type")).toString() == QStringLiteral("checkmark");
            entry.checked = values.value(QStringLiteral("toggle-state")).toInt() == 1;
            entries.append(entry);
        }
        root.endArray();
        root.endStructure();
        return entries;
    }

    [[nodiscard]] std::optional<MenuEntry> entry(const QString &label) const
    {
        for (const MenuEntry &candidate : menu())
            if (candidate.label == label)
                return candidate;
        return std::nullopt;
    }

    // Clicks the entry with this label, as the tray host does; false when there is none.
    bool click(const QString &label) const
    {
        const auto found = entry(label);
        if (!found)
            return false;
        QDBusMessage call = QDBusMessage::createMethodCall(m_item.service, menuPath(), QStringLiteral("com.canonical.dbusmenu"),
                                                           QStringLiteral("Event"));
        call << found->id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << uint(0);
        return callClient(call).has_value();
    }

    // A click on the icon itself.
    bool activate() const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(m_item.service, m_item.path,
                                                           QStringLiteral("org.kde.StatusNotifierItem"),
                                                           QStringLiteral("Activate"));
        call << 0 << 0;
        return callClient(call).has_value();
    }

private:
    [[nodiscard]] QString menuPath() const
    {
        const QVariant menu = properties().value(QStringLiteral("Menu"));
        return menu.value<QDBusObjectPath>().path();
    }

    // An a(iiay) of icon pixmaps, as one byte string that tells them apart.
    static QByteArray readPixmaps(const QDBusArgument &argument)
    {
        QByteArray signature;
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0, height = 0;
            QByteArray bytes;
            argument.beginStructure();
            argument >> width >> height >> bytes;
            argument.endStructure();
            signature += '|' + QByteArray::number(width) + 'x' + QByteArray::number(height) + ':' + bytes;
        }
        argument.endArray();
        return signature;
    }

    StandInTrayHost::Item m_item;
};

} // namespace korvel::testing
