#pragma once

#include <QCoreApplication>
#include <QString>

namespace korvel::routing {

// What the status block and the tray's tooltip say about the rules that are on, in the user's
// language ("Российские сайты — напрямую"); empty text when none is.
class RoutingSummary
{
    Q_DECLARE_TR_FUNCTIONS(korvel::routing::RoutingSummary)
public:
    [[nodiscard]] static QString text(bool russianSites, bool ownEntries, bool onlyListed);
};

} // namespace korvel::routing
