#include "korvel/engine/MethodCodec.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>

using namespace Qt::StringLiterals;

namespace korvel::engine::MethodCodec {

QByteArray encodeCall(const MethodCall &call)
{
    QCborMap map;
    map.insert(u"method"_s, call.method);
    map.insert(u"arguments"_s, QCborValue::fromVariant(call.arguments));
    return QCborValue(map).toCbor();
}

std::optional<MethodCall> decodeCall(const QByteArray &bytes)
{
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError || !value.isMap())
        return std::nullopt;
    const QCborMap map = value.toMap();
    const QCborValue method = map.value(u"method"_s);
    if (!method.isString())
        return std::nullopt;
    return MethodCall{method.toString(), map.value(u"arguments"_s).toVariant()};
}

QByteArray encodeResponse(const MethodResponse &response)
{
    QCborArray array;
    array.append(response.ok);
    if (response.ok) {
        array.append(QCborValue::fromVariant(response.value));
    } else {
        array.append(response.errorCode);
        array.append(response.errorMessage);
    }
    return QCborValue(array).toCbor();
}

MethodResponse decodeResponse(const QByteArray &bytes)
{
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(bytes, &error);
    const QCborArray array = value.toArray();
    if (error.error != QCborError::NoError || !value.isArray() || array.isEmpty() || !array.at(0).isBool())
        return MethodResponse::failure(u"bad_message"_s, u"malformed reply"_s);
    if (array.at(0).toBool())
        return MethodResponse::success(array.at(1).toVariant());
    return MethodResponse::failure(array.at(1).toString(), array.at(2).toString());
}

} // namespace korvel::engine::MethodCodec
