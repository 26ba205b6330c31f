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

QByteArray coreLogSettings()
{
    // Merged over the configuration's empty "log": the access log goes nowhere, DNS queries are not
    // logged; errors and warnings stay as they were.
    return QByteArrayLiteral(R"({"log":{"access":"none","dnsLog":false}})");
}

bool CoreLogFilter::isAccessRecord(QStringView line)
{
    return accessRecordPattern().match(line).hasMatch();
}

QString CoreLogFilter::take(QStringView text)
{
    if (m_dropping) {
        const qsizetype end = text.indexOf(u'\n');
        if (end < 0)
            return {};
        m_dropping = false;
        text = text.mid(end + 1);
    }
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
    if (m_held.size() > kLongestHeldLine) {
        shown.append(flush());
        m_dropping = true;
    }
    return shown;
}

void CoreLogFilter::dropCurrentLine(bool lostPieceEndedTheLine)
{
    m_held.clear();
    m_dropping = !lostPieceEndedTheLine;
}

QString CoreLogFilter::flush()
{
    QString rest;
    rest.swap(m_held);
    m_dropping = false;
    return isAccessRecord(rest) ? QString() : rest;
}

} // namespace korvel::tunnel
