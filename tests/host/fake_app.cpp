// Stands in for App: asks every plug-in of the host once, prints one line per answer, then closes
// the main window, which must end the process.
#include <korvel/engine/AppEntry.h>
#include <korvel/engine/Channels.h>
#include <korvel/engine/Console.h>
#include <korvel/engine/MethodChannel.h>

#include <QPointer>
#include <QQuickWindow>

#include <memory>

using namespace Qt::StringLiterals;

extern "C" Q_DECL_EXPORT int korvel_app_main(korvel::engine::AppContext *context)
{
    using korvel::engine::MethodChannel;
    using korvel::engine::MethodResponse;
    struct Call
    {
        QString channel;
        QString method;
        QVariant arguments;
    };
    const QList<Call> calls{
        {korvel::channels::connectivity, u"check"_s, {}},
        {korvel::channels::zeltrun, u"getXRayPath"_s, {}},
        {korvel::channels::standardDirectories, u"getApplicationSupportDirectory"_s, {}},
        {korvel::channels::screenInfo, u"getScreens"_s, {}},
        {korvel::channels::linkOpener, u"canLaunch"_s, QVariantMap{{u"url"_s, u"https://korvelvpn.com"_s}}},
        {korvel::channels::windowManager, u"waitUntilReadyToShow"_s, {}},
    };
    QPointer<QQuickWindow> window = context->window;
    auto remaining = std::make_shared<qsizetype>(calls.size());
    for (const Call &call : calls) {
        MethodChannel(context->messenger, call.channel)
            .invokeMethod(call.method, call.arguments, [window, remaining, call](const MethodResponse &response) {
                korvel::consoleLine(u"fake-app: "_s + call.channel + u" "_s
                                    + (response.ok ? u"ok"_s : response.errorCode));
                if (--*remaining == 0 && window)
                    window->close();
            });
    }
    return window ? 0 : 1;
}
