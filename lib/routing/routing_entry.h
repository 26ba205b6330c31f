#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel::routing {

// The most entries "Мои сайты и адреса" keeps: enough for anyone's own sites, small enough that the
// settings file, the core's rules and the privileged side's sets stay small.
inline constexpr qsizetype kMaxOwnEntries = 1000;

// One entry of the user's own list, checked.
struct RoutingEntry
{
    enum class Kind { domain, network };
    Kind kind = Kind::domain;
    // What the rules are made of: a name in lower-case ASCII ("xn--" for an internationalized one),
    // or a range in canonical CIDR form (a single address as /32 or /128).
    QString rule;
    // What the list shows and the settings keep: the name in Unicode, the address without a
    // prefix length of a single address, the range as its rule.
    QString shown;
    friend bool operator==(const RoutingEntry &, const RoutingEntry &) = default;
};

// An entry, or why it was refused (a sentence the user reads under the field).
struct EntryCheck
{
    std::optional<RoutingEntry> entry;
    QString refusal;
};

// Checks what the user typed as one entry: a domain (matches itself and every name below it), an
// IPv4 or IPv6 address, or a CIDR range. A whole link pasted ("https://host/page", or "host/page"
// without its scheme) gives its host.
// A range with host bits set is refused, with the range it most likely means.
class RoutingEntries
{
    Q_DECLARE_TR_FUNCTIONS(korvel::routing::RoutingEntries)
public:
    [[nodiscard]] static EntryCheck check(const QString &typed);
    // The same, as one more entry of a list that holds `shownEntries`: also refused when the list
    // already has it (in any form) or is full.
    [[nodiscard]] static EntryCheck checkAddition(const QStringList &shownEntries, const QString &typed,
                                                  qsizetype bound = kMaxOwnEntries);
};

} // namespace korvel::routing
