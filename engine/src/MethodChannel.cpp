#include "korvel/engine/MethodChannel.h"

using namespace Qt::StringLiterals;

namespace korvel::engine {

MethodCallError::MethodCallError(const QString &code, const QString &message)
    : std::runtime_error((code + u": "_s + message).toStdString())
    , m_code(code)
    , m_message(message)
{
}

bool isChannelClosed(const std::exception &error)
{
    const auto *call = dynamic_cast<const MethodCallError *>(&error);
    return call && call->code() == QLatin1StringView(kChannelClosedError);
}

MethodResult::MethodResult(BinaryMessenger::Reply reply)
    : m_reply(std::move(reply))
{
}

void MethodResult::success(const QVariant &value) const
{
    m_reply(MethodCodec::encodeResponse(MethodResponse::success(value)));
}

void MethodResult::error(const QString &code, const QString &message) const
{
    m_reply(MethodCodec::encodeResponse(MethodResponse::failure(code, message)));
}

void MethodResult::notImplemented() const
{
    error(QString::fromLatin1(kNotImplementedError), u"method not implemented"_s);
}

MethodChannel::MethodChannel(BinaryMessenger *messenger, QString name)
    : m_messenger(messenger)
    , m_name(std::move(name))
{
}

void MethodChannel::invokeMethod(const QString &method, const QVariant &arguments,
                                 std::function<void(const MethodResponse &)> onResponse) const
{
    const QString channel = m_name;
    auto deliver = [onResponse = std::move(onResponse), channel](BinaryMessenger::ReplyStatus status,
                                                               const QByteArray &reply) {
        if (!onResponse)
            return;
        switch (status) {
        case BinaryMessenger::ReplyStatus::replied:
            onResponse(MethodCodec::decodeResponse(reply));
            return;
        case BinaryMessenger::ReplyStatus::noHandler:
            onResponse(MethodResponse::failure(QString::fromLatin1(kNoHandlerError),
                                               u"no handler for channel "_s + channel));
            return;
        case BinaryMessenger::ReplyStatus::closed:
            onResponse(MethodResponse::failure(QString::fromLatin1(kChannelClosedError),
                                               u"the messenger closed before channel "_s + channel + u" answered"_s));
            return;
        }
    };
    if (!m_messenger) {
        // The engine is gone: answer later, as its destruction answers the calls it still held.
        QMetaObject::invokeMethod(qApp, [deliver]() { deliver(BinaryMessenger::ReplyStatus::closed, {}); },
                                  Qt::QueuedConnection);
        return;
    }
    m_messenger->sendWithStatus(m_name, MethodCodec::encodeCall({method, arguments}), std::move(deliver));
}

namespace {

// Suspends a coroutine until the channel answers; the answer always arrives later on the event loop.
struct InvokeAwaiter
{
    const MethodChannel *channel;
    QString method;
    QVariant arguments;
    MethodResponse response;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        channel->invokeMethod(method, arguments, [this, handle](const MethodResponse &r) {
            response = r;
            handle.resume();
        });
    }
    QVariant await_resume()
    {
        if (!response.ok)
            throw MethodCallError(response.errorCode, response.errorMessage);
        return response.value;
    }
};

} // namespace

QCoro::Task<QVariant> MethodChannel::invoke(const QString &method, const QVariant &arguments) const
{
    // Copy the channel so the coroutine does not depend on the caller keeping it alive.
    // The awaiter is a named local: g++ 12 may destroy temporaries of a co_await operand twice.
    const MethodChannel self = *this;
    InvokeAwaiter awaiter{&self, method, arguments, {}};
    co_return co_await awaiter;
}

void MethodChannel::setMethodCallHandler(Handler handler) const
{
    if (!m_messenger)
        return;
    if (!handler) {
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    m_messenger->setMessageHandler(m_name, [handler = std::move(handler)](const QByteArray &message,
                                                                          BinaryMessenger::Reply reply) {
        const MethodResult result(std::move(reply));
        const auto call = MethodCodec::decodeCall(message);
        if (!call) {
            result.error(QString::fromLatin1(kBadMessageError), u"malformed method call"_s);
            return;
        }
        handler(*call, result);
    });
}

} // namespace korvel::engine
