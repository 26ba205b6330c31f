#pragma once

#include "BinaryMessenger.h"
#include "Export.h"
#include "MethodCodec.h"

#include <QCoroTask>
#include <QPointer>

#include <coroutine>
#include <functional>
#include <stdexcept>

namespace korvel::engine {

// Error codes used by the channel itself.
inline constexpr auto kNoHandlerError = "no_handler";
inline constexpr auto kBadMessageError = "bad_message";
inline constexpr auto kNotImplementedError = "not_implemented";
// The messenger went away (engine shut down) before the call was answered.
inline constexpr auto kChannelClosedError = "channel_closed";

// A failed method call, thrown where a call is awaited.
class KORVEL_ENGINE_EXPORT MethodCallError : public std::runtime_error
{
public:
    MethodCallError(const QString &code, const QString &message);
    [[nodiscard]] QString code() const { return m_code; }
    [[nodiscard]] QString message() const { return m_message; }

private:
    QString m_code;
    QString m_message;
};

// Whether the error is a call the messenger answered as it went away: the engine is ending, nothing
// went wrong that anyone should hear about.
[[nodiscard]] KORVEL_ENGINE_EXPORT bool isChannelClosed(const std::exception &error);

// Hands the handler's answer back to the caller; answer exactly once.
class KORVEL_ENGINE_EXPORT MethodResult
{
public:
    explicit MethodResult(BinaryMessenger::Reply reply);
    void success(const QVariant &value = {}) const;
    void error(const QString &code, const QString &message) const;
    void notImplemented() const;

private:
    BinaryMessenger::Reply m_reply;
};

// A named request-reply channel over the messenger, with method calls encoded by MethodCodec.
class KORVEL_ENGINE_EXPORT MethodChannel
{
public:
    using Handler = std::function<void(const MethodCall &call, const MethodResult &result)>;

    MethodChannel(BinaryMessenger *messenger, QString name);

    [[nodiscard]] QString name() const { return m_name; }

    // Callback form; the callback runs later on the event loop, never inside this call. It runs
    // exactly once, also when the messenger is destroyed first (then with kChannelClosedError).
    void invokeMethod(const QString &method, const QVariant &arguments,
                      std::function<void(const MethodResponse &)> onResponse) const;

    // Awaitable form; throws MethodCallError when the call fails, nobody handles the channel or the
    // messenger is destroyed before the answer (the awaiting coroutine is resumed in its destructor).
    QCoro::Task<QVariant> invoke(const QString &method, const QVariant &arguments = {}) const;

    void setMethodCallHandler(Handler handler) const;

private:
    QPointer<BinaryMessenger> m_messenger;
    QString m_name;
};

} // namespace korvel::engine
