#include "korvel/engine/BinaryMessenger.h"

#include <QPointer>

namespace korvel::engine {

BinaryMessenger::BinaryMessenger(QObject *parent)
    : QObject(parent)
{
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
    // The handler is looked up at delivery time, so a handler installed or removed in between counts.
    QMetaObject::invokeMethod(this, [this, channel, message, onReply = std::move(onReply)]() {
        const auto it = m_handlers.constFind(channel);
        if (it == m_handlers.constEnd()) {
            if (onReply)
                onReply(std::nullopt);
            return;
        }
        const Handler handler = it.value();
        QPointer<BinaryMessenger> self(this);
        auto replied = std::make_shared<bool>(false);
        handler(message, [self, onReply, replied](const QByteArray &reply) {
            if (*replied)
                return;
            *replied = true;
            if (!onReply || !self)
                return;
            QMetaObject::invokeMethod(self, [onReply, reply]() { onReply(reply); }, Qt::QueuedConnection);
        });
    }, Qt::QueuedConnection);
}

} // namespace korvel::engine
