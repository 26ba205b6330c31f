#pragma once

#include "Export.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace korvel::engine {

struct MethodCall
{
    QString method;
    QVariant arguments;
};

// The answer to a method call: a value, or an error with a code and a message.
struct MethodResponse
{
    bool ok = false;
    QVariant value;
    QString errorCode;
    QString errorMessage;

    static MethodResponse success(const QVariant &value) { return {true, value, {}, {}}; }
    static MethodResponse failure(const QString &code, const QString &message) { return {false, {}, code, message}; }
};

// The one encoding of method calls and replies on every channel: CBOR.
// A call is the map {"method": text, "arguments": value}; a reply is [true, value] or [false, code, message].
namespace MethodCodec {
KORVEL_ENGINE_EXPORT QByteArray encodeCall(const MethodCall &call);
KORVEL_ENGINE_EXPORT std::optional<MethodCall> decodeCall(const QByteArray &bytes);
KORVEL_ENGINE_EXPORT QByteArray encodeResponse(const MethodResponse &response);
KORVEL_ENGINE_EXPORT MethodResponse decodeResponse(const QByteArray &bytes);
} // namespace MethodCodec

} // namespace korvel::engine
