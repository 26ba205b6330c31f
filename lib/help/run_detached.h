#pragma once

#include "report_unhandled.h"

#include <QCoroTask>

#include <exception>

namespace korvel {

// Runs an operation nobody waits for: it starts at once, and a failure it did not handle is
// reported in one console line instead of ending the client.
inline QCoro::Task<> runDetached(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (const std::exception &error) {
        reportUnhandled(error);
    }
}

} // namespace korvel
