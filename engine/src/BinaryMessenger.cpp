#include "korvel/engine/BinaryMessenger.h"

#include <QPointer>

#include <memory>

namespace korvel::engine {

BinaryMessenger::BinaryMessenger(QObject *parent)
    : QObject(parent)
{
}

BinaryMessenger::~BinaryMessenger()
{
    // An answer may resume code that sends again through this messenger: such a message is no longer
    // delivered, only recorded, and answered by this same loop.
    m_closing = true;
    while (!m_pending.empty()) {
        auto node = m_pending.extract(m_pending.begin());
        node.mapped()(ReplyStatus::closed, QByteArray());
    }
}

void BinaryMessenger::setMessageHandler(const QString &channel, Handler handler)
{
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

bool BinaryMessenger::hasHandler(const QString &channel) const
{
    return m_handlers.contains(channel);
}

void BinaryMessenger::send(const QString &channel, const QByteArray &message, ReplyCallback onReply)
{
    if (!onReply) {
        sendWithStatus(channel, message, {});
        return;
    }
    sendWithStatus(channel, message, [onReply = std::move(onReply)](ReplyStatus status, const QByteArray &reply) {
        if (status == ReplyStatus::replied)
            onReply(reply);
        else
            onReply(std::nullopt);
    });
}

void BinaryMessenger::sendWithStatus(const QString &channel, const QByteArray &message, StatusCallback onDone)
{
    // 0 stands for "nobody waits for an answer".
    quint64 id = 0;
    if (onDone) {
        id = ++m_lastId;
        m_pending.emplace(id, std::move(onDone));
    }
    if (m_closing)
        return;
    // The handler is looked up at delivery time, so a handler installed or removed in between counts.
    QMetaObject::invokeMethod(this, [this, id, channel, message]() { deliver(id, channel, message); },
                              Qt::QueuedConnection);
}

void BinaryMessenger::deliver(quint64 id, const QString &channel, const QByteArray &message)
{
    const auto it = m_handlers.constFind(channel);
    if (it == m_handlers.constEnd()) {
        finish(id, ReplyStatus::noHandler, QByteArray());
        return;
    }
    const Handler handler = it.value();
    QPointer<BinaryMessenger> self(this);
    auto replied = std::make_shared<bool>(false);
    // A handler may keep the reply function beyond the messenger's life: it then does nothing.
    handler(message, [self, id, replied](const QByteArray &reply) {
        if (*replied)
            return;
        *replied = true;
        if (id == 0 || !self || self->m_closing)
            return;
        QMetaObject::invokeMethod(
            self, [messenger = self.data(), id, reply]() { messenger->finish(id, ReplyStatus::replied, reply); },
            Qt::QueuedConnection);
    });
}

void BinaryMessenger::finish(quint64 id, ReplyStatus status, const QByteArray &reply)
{
    // Taken out before the call: the callback may send again or even destroy this messenger.
    auto node = m_pending.extract(id);
    if (!node.empty())
        node.mapped()(status, reply);
}

} // namespace korvel::engine
