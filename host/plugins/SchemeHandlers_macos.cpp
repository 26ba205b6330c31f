#include "SchemeHandlers.h"

#include <QUrl>

#include <CoreServices/CoreServices.h>

using namespace Qt::StringLiterals;

namespace korvel::host {

bool hasDesktopSchemeHandler(const QString &scheme)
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

} // namespace korvel::host
