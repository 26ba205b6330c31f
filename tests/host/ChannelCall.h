#pragma once

#include <korvel/engine/MethodChannel.h>

#include <QTest>

#include <optional>

// Calls a method on a channel and waits (bounded) for the answer on the event loop.
inline korvel::engine::MethodResponse callChannel(korvel::engine::BinaryMessenger *messenger, const QString &channel,
                                                  const QString &method, const QVariant &arguments = {})
{
    std::optional<korvel::engine::MethodResponse> response;
    korvel::engine::MethodChannel(messenger, channel)
        .invokeMethod(method, arguments, [&response](const korvel::engine::MethodResponse &r) { response = r; });
    if (!QTest::qWaitFor([&response]() { return response.has_value(); }, 10000))
        return korvel::engine::MethodResponse::failure(QStringLiteral("test_timeout"), QStringLiteral("no answer"));
    return *response;
}
