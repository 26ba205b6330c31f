#include "routing_summary.h"

namespace korvel::routing {

QString RoutingSummary::text(bool russianSites, bool ownEntries, bool onlyListed)
{
    if (!russianSites && !ownEntries)
        return {};
    if (onlyListed) {
        if (russianSites && ownEntries)
            return tr("Через VPN только российские сайты и мои сайты и адреса");
        return russianSites ? tr("Через VPN только российские сайты") : tr("Через VPN только мои сайты и адреса");
    }
    if (russianSites && ownEntries)
        return tr("Российские сайты, мои сайты и адреса — напрямую");
    return russianSites ? tr("Российские сайты — напрямую") : tr("Мои сайты и адреса — напрямую");
}

} // namespace korvel::routing
