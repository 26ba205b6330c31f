#pragma once

#include "BinaryMessenger.h"

#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace korvel::engine {

// What the engine hands to App's entry point.
struct AppContext
{
    QQmlEngine *qmlEngine = nullptr;
    QQuickWindow *window = nullptr;
    BinaryMessenger *messenger = nullptr;
    // Set by App: whether work it started is still running (such as the tunnel stop a page begins
    // as it goes). The engine asks while it lets App settle before the process ends.
    std::function<bool()> isBusy;
};

// App exports `extern "C" int korvel_app_main(korvel::engine::AppContext *)`; 0 means the UI started.
using AppEntryPoint = int (*)(AppContext *);
inline constexpr const char *kAppEntrySymbol = "korvel_app_main";

} // namespace korvel::engine
