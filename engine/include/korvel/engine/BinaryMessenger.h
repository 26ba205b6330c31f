#pragma once

#include "Export.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace korvel::engine {

// Carries opaque messages between App and the plug-ins by channel name. Every delivery and every
// reply is queued on the event loop, so a sender never re-enters its own code.
class KORVEL_ENGINE_EXPORT BinaryMessenger : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QByteArray &reply)>;
    using Handler = std::function<void(const QByteArray &message, Reply reply)>;
    // nullopt when no handler is registered for the channel.
    using ReplyCallback = std::function<void(std::optional<QByteArray> reply)>;

    explicit BinaryMessenger(QObject *parent = nullptr);

    // One handler per channel; a new one replaces the old, an empty one removes it.
    void setMessageHandler(const QString &channel, Handler handler);
    [[nodiscard]] bool hasHandler(const QString &channel) const;

    void send(const QString &channel, const QByteArray &message, ReplyCallback onReply = {});

private:
    QHash<QString, Handler> m_handlers;
};

} // namespace korvel::engine
