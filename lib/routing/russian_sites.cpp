#include "russian_sites.h"

#include "routing_entry.h"

#include <korvel/engine/Console.h>

#include <QFile>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace korvel::routing {

QStringList namesOfSiteList(QStringView text)
{
    QStringList names;
    static const QRegularExpression space(u"\\s+"_s);
    for (QStringView line : text.split(u'\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const QString name = line.toString().section(space, 0, 0);
        const EntryCheck checked = RoutingEntries::check(name);
        if (checked.entry && checked.entry->kind == RoutingEntry::Kind::domain && !names.contains(checked.entry->rule))
            names.append(checked.entry->rule);
    }
    return names;
}

const QStringList &russianSiteNames()
{
    static const QStringList names = [] {
        QFile file(u":/assets/routing/russian-sites.txt"_s);
        if (!file.open(QIODevice::ReadOnly)) {
            // Never empty: the zones alone still do what the option says for most sites.
            consoleLine(u"Routing: the list of Russian sites is missing from the build; using the zones alone"_s);
            return QStringList{u"ru"_s, u"xn--p1ai"_s, u"su"_s};
        }
        return namesOfSiteList(QString::fromUtf8(file.readAll()));
    }();
    return names;
}

} // namespace korvel::routing
