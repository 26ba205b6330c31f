#pragma once

#include <QStringList>
#include <QStringView>

namespace korvel::routing {

// The names of the preset "Российские сайты напрямую", from the list kept with the client's assets
// (assets/routing/russian-sites.txt): the zones .ru, .рф and .su and the Russian services that live
// under other names. Read once.
[[nodiscard]] const QStringList &russianSiteNames();

// The names of a list in that file's form: one a line, a name first and its reason after it; lines
// starting with '#' and blank lines say nothing. A line whose name is not a valid one is left out.
[[nodiscard]] QStringList namesOfSiteList(QStringView text);

} // namespace korvel::routing
