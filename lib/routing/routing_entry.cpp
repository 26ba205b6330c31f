#include "routing_entry.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace korvel::routing {

namespace {

constexpr qsizetype kLongestName = 253;

// A name as DNS carries it: labels of letters, digits and inner hyphens, 63 characters at most.
bool isAsciiName(const QString &name)
{
    static const QRegularExpression label(u"^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$"_s);
    if (name.isEmpty() || name.size() > kLongestName)
        return false;
    const QStringList labels = name.split(u'.');
    for (const QString &part : labels) {
        if (!label.match(part).hasMatch())
            return false;
    }
    // A last label of digits only is an address gone wrong, never a zone.
    static const QRegularExpression digits(u"^[0-9]+$"_s);
    return !digits.match(labels.last()).hasMatch();
}

bool looksLikeAddress(const QString &text)
{
    static const QRegularExpression v4(u"^[0-9.]+$"_s);
    return text.contains(u':') || v4.match(text).hasMatch();
}

// A dotted quad QHostAddress alone would also take "1" or "1.2.3" as an address.
bool isDottedQuad(const QString &text)
{
    static const QRegularExpression quad(u"^\\d{1,3}(\\.\\d{1,3}){3}$"_s);
    return quad.match(text).hasMatch();
}

std::optional<QHostAddress> addressOf(const QString &text)
{
    if (text.contains(u'%')) // a scope means a link-local address of one interface: no rule for all
        return std::nullopt;
    QHostAddress address;
    if (!address.setAddress(text))
        return std::nullopt;
    if (address.protocol() == QAbstractSocket::IPv4Protocol && !isDottedQuad(text))
        return std::nullopt;
    return address;
}

} // namespace

EntryCheck RoutingEntries::check(const QString &typed)
{
    QString text = typed.trimmed();
    if (text.isEmpty())
        return {std::nullopt, tr("Введите сайт, адрес или диапазон адресов.")};
    // A link copied from the browser's address bar: its host is the site.
    if (text.contains(u"://"_s)) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty())
            return {std::nullopt, tr("Не удалось найти сайт в этой ссылке. Введите только имя сайта, например example.ru.")};
        text = url.host(QUrl::FullyDecoded);
    }
    // A link without its scheme ("sber.ru/online"): the part before the path is the site.
    if (text.contains(u'/') && !looksLikeAddress(text.section(u'/', 0, 0)))
        text = text.section(u'/', 0, 0);
    if (text.contains(u'/')) {
        const QString host = text.section(u'/', 0, 0);
        const QString length = text.section(u'/', 1);
        const std::optional<QHostAddress> address = addressOf(host);
        static const QRegularExpression number(u"^[0-9]{1,3}$"_s);
        if (!address || !number.match(length).hasMatch())
            return {std::nullopt, tr("Диапазон записывается как адрес и длина префикса, например 192.0.2.0/24 или 2001:db8::/32.")};
        const int prefix = length.toInt();
        const int bits = address->protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
        if (prefix > bits)
            return {std::nullopt, tr("Длина префикса не может быть больше %1.").arg(bits)};
        const QHostAddress network = QHostAddress::parseSubnet(host + u"/"_s + length).first;
        const QString canonical = network.toString() + u'/' + QString::number(prefix);
        if (!(network == *address))
            return {std::nullopt, tr("В диапазоне заданы биты адреса узла. Вероятно, вы имели в виду %1.").arg(canonical)};
        return {RoutingEntry{RoutingEntry::Kind::network, canonical, canonical}, {}};
    }
    if (looksLikeAddress(text)) {
        const std::optional<QHostAddress> address = addressOf(text.startsWith(u'[') && text.endsWith(u']')
                                                                  ? text.mid(1, text.size() - 2)
                                                                  : text);
        if (!address)
            return {std::nullopt, tr("Это не адрес IPv4 или IPv6.")};
        const bool v6 = address->protocol() == QAbstractSocket::IPv6Protocol;
        const QString shown = address->toString();
        return {RoutingEntry{RoutingEntry::Kind::network, shown + (v6 ? u"/128"_s : u"/32"_s), shown}, {}};
    }
    if (text.endsWith(u'.'))
        text.chop(1);
    const QString name = text.toLower();
    const QString ace = QString::fromLatin1(QUrl::toAce(name));
    if (!isAsciiName(ace))
        return {std::nullopt, tr("Это не имя сайта: допустимы буквы, цифры, дефисы и точки между частями, например госуслуги.рф.")};
    // Shown as typed (in Unicode when typed so), used in its ASCII form.
    return {RoutingEntry{RoutingEntry::Kind::domain, ace, name}, {}};
}

EntryCheck RoutingEntries::checkAddition(const QStringList &shownEntries, const QString &typed, qsizetype bound)
{
    EntryCheck checked = check(typed);
    if (!checked.entry)
        return checked;
    for (const QString &present : shownEntries) {
        const EntryCheck other = check(present);
        if (other.entry && other.entry->rule == checked.entry->rule)
            return {std::nullopt, tr("«%1» уже есть в списке.").arg(present)};
    }
    if (shownEntries.size() >= bound)
        return {std::nullopt, tr("В списке уже %1 записей, больше нельзя. Уберите ненужные.").arg(bound)};
    return checked;
}

} // namespace korvel::routing
