#pragma once

#include "Export.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace korvel::engine {

// Carries opaque messages between App and the plug-ins by channel name. Every delivery and every
// reply is queued on the event loop, so a sender never re-enters its own code.
//
// Every message sent with a callback is answered exactly once: with the handler's reply, with "no
// handler" when the channel has none, or with "closed" when the messenger is destroyed first. So a
// caller waiting for a reply (a suspended coroutine) is always resumed, also at teardown.
class KORVEL_ENGINE_EXPORT BinaryMessenger : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QByteArray &reply)>;
    using Handler = std::function<void(const QByteArray &message, Reply reply)>;

    // How a message ended.
    enum class ReplyStatus {
        replied,   // the handler answered; the bytes are its reply
        noHandler, // no handler was registered for the channel when the message was delivered
        closed,    // the messenger was destroyed before any reply came
    };
    using StatusCallback = std::function<void(ReplyStatus status, const QByteArray &reply)>;
    // The reply, or nullopt when none will come (no handler, or the messenger was destroyed).
    using ReplyCallback = std::function<void(std::optional<QByteArray> reply)>;

    explicit BinaryMessenger(QObject *parent = nullptr);
    // Answers every message still waiting for its reply with ReplyStatus::closed, in the order sent.
    ~BinaryMessenger() override;

    // One handler per channel; a new one replaces the old, an empty one removes it.
    void setMessageHandler(const QString &channel, Handler handler);
    [[nodiscard]] bool hasHandler(const QString &channel) const;

    void send(const QString &channel, const QByteArray &message, ReplyCallback onReply = {});
    // Like send(), with the reason when no reply bytes came. The callback never runs inside this call.
    void sendWithStatus(const QString &channel, const QByteArray &message, StatusCallback onDone);

    // Messages sent with a callback whose answer has not been given yet.
    [[nodiscard]] int pendingReplies() const { return int(m_pending.size()); }

private:
    void deliver(quint64 id, const QString &channel, const QByteArray &message);
    void finish(quint64 id, ReplyStatus status, const QByteArray &reply);

    QHash<QString, Handler> m_handlers;
    // Callbacks waiting for their answer, by the order their messages were sent.
    std::map<quint64, StatusCallback> m_pending;
    quint64 m_lastId = 0;
    bool m_closing = false;
};

} // namespace korvel::engine
