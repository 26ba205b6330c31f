#include "SchemeHandlers.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <CoreServices/CoreServices.h>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

bool hasDefaultApplication(const QString &scheme)
{
    if (scheme.isEmpty())
        return false;
    // Launch Services knows the default application of every scheme.
    CFURLRef probe = QUrl(scheme + u":"_s).toCFURL();
    if (!probe)
        return false;
    CFURLRef app = LSCopyDefaultApplicationURLForURL(probe, kLSRolesAll, nullptr);
    CFRelease(probe);
    if (!app)
        return false;
    CFRelease(app);
    return true;
}

} // namespace

void askDesktopSchemeHandler(const QString &scheme, std::function<void(bool hasHandler)> answer,
                             std::chrono::milliseconds)
{
    // A quick local look-up; answered on the event loop like the other backends.
    const bool has = hasDefaultApplication(scheme);
    QTimer::singleShot(0, QCoreApplication::instance(), [answer = std::move(answer), has] { answer(has); });
}

} // namespace korvel::host
