#include "split_routing_choice.h"

#include "routing_entry.h"
#include "russian_sites.h"

namespace korvel::routing {

tunnel::SplitRouting splitRoutingOf(bool russianSites, const QStringList &ownEntries, bool onlyListed)
{
    tunnel::SplitRouting routing;
    routing.direction = onlyListed ? tunnel::SplitRouting::Direction::onlyListed
                                   : tunnel::SplitRouting::Direction::allButListed;
    if (russianSites)
        routing.domains = russianSiteNames();
    for (const QString &shown : ownEntries) {
        const EntryCheck checked = RoutingEntries::check(shown);
        if (!checked.entry)
            continue;
        QStringList &rules = checked.entry->kind == RoutingEntry::Kind::domain ? routing.domains : routing.networks;
        if (!rules.contains(checked.entry->rule))
            rules.append(checked.entry->rule);
    }
    // "Only the list" with nothing listed is no rule: everything goes through the tunnel.
    return routing.isEmpty() ? tunnel::SplitRouting{} : routing;
}

} // namespace korvel::routing
