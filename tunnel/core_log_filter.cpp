#include <korvel/tunnel/core_log_filter.h>

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

// "<source> accepted|rejected <network>:<destination>", as both core families write their access
// log ("2026/12/16 10:00:00 [from] 127.0.0.1:51234 accepted tcp:example.com:443 [socks-in >> proxy]").
const QRegularExpression &accessRecordPattern()
{
    static const QRegularExpression pattern(u"\\s(?:accepted|rejected)\\s+(?:tcp|udp):\\S"_s);
    return pattern;
}

} // namespace

bool CoreLogFilter::isAccessRecord(QStringView line)
{
    return accessRecordPattern().match(line).hasMatch();
}

QString CoreLogFilter::take(QStringView text)
{
    m_held.append(text);
    QString shown;
    qsizetype start = 0;
    while (true) {
        const qsizetype end = m_held.indexOf(u'\n', start);
        if (end < 0)
            break;
        const QStringView line = QStringView(m_held).mid(start, end + 1 - start);
        if (!isAccessRecord(line))
            shown.append(line);
        start = end + 1;
    }
    m_held.remove(0, start);
    if (m_held.size() > kLongestHeldLine)
        shown.append(flush());
    return shown;
}

QString CoreLogFilter::flush()
{
    QString rest;
    rest.swap(m_held);
    return isAccessRecord(rest) ? QString() : rest;
}

} // namespace korvel::tunnel
