#pragma once

#include "korvel/tunnel/split_routing.h"

#include <QStringList>

namespace korvel::routing {

// What goes past the tunnel for the options as set: the Russian sites' names when that preset is
// on, then the user's own entries (as the list shows them), in the chosen direction. Entries that
// are no longer valid are left out; a name or range given twice is given once. With nothing listed
// there is no rule (the default record), whichever the direction.
[[nodiscard]] tunnel::SplitRouting splitRoutingOf(bool russianSites, const QStringList &ownEntries, bool onlyListed);

} // namespace korvel::routing
