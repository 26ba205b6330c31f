#include "korvel/tunnel/vless_link_parser.h"

#include "korvel/tunnel/errors.h"

#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;
using ordered_json = nlohmann::ordered_json;

namespace korvel::tunnel {

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// QUrl refuses percent-escapes in a host while URI parsers decode them: decode the host first.
QString withDecodedHost(const QString &link)
{
    const qsizetype start = link.indexOf(u"://"_s) + 3;
    qsizetype end = link.size();
    for (const QChar stop : {u'/', u'?', u'#'}) {
        const qsizetype at = link.indexOf(stop, start);
        if (at >= 0 && at < end)
            end = at;
    }
    const QString authority = link.mid(start, end - start);
    const qsizetype hostStart = authority.lastIndexOf(u'@') + 1;
    const QString hostAndPort = authority.mid(hostStart);
    if (!hostAndPort.contains(u'%'))
        return link;
    const QString decoded = QUrl::fromPercentEncoding(hostAndPort.toUtf8());
    return link.left(start) + authority.left(hostStart) + decoded + link.mid(end);
}

QString queryValue(const QUrlQuery &query, const QString &key)
{
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

} // namespace

VlessLink VlessLink::parse(const QString &link)
{
    // Only the lower-case scheme is a VLESS link; QUrl would fold "VLESS://" to lower case.
    if (!link.startsWith(u"vless://"_s))
        throw InvalidLinkError();
    const QUrl url(withDecodedHost(link), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        throw InvalidLinkError();

    VlessLink result;
    result.userId = url.userName(QUrl::FullyDecoded);
    result.host = url.host(QUrl::FullyDecoded);
    result.port = url.port(443);
    result.remark = url.fragment(QUrl::FullyDecoded);

    const QUrlQuery query(url);
    const auto take = [&query](const QString &key, QString &field) {
        if (query.hasQueryItem(key))
            field = queryValue(query, key);
    };
    take(u"type"_s, result.network);
    take(u"security"_s, result.security);
    take(u"sni"_s, result.serverName);
    take(u"fp"_s, result.fingerprint);
    take(u"flow"_s, result.flow);
    take(u"encryption"_s, result.encryption);
    take(u"path"_s, result.path);
    take(u"host"_s, result.hostHeader);
    take(u"pbk"_s, result.publicKey);
    take(u"sid"_s, result.shortId);
    return result;
}

QString VlessLink::fullConfiguration() const
{
    ordered_json user = {{"id", utf8(userId)}, {"encryption", utf8(encryption)}};
    if (!flow.isEmpty())
        user["flow"] = utf8(flow);

    ordered_json stream = {{"network", utf8(network)}, {"security", utf8(security)}};
    const std::string sni = utf8(serverName.isEmpty() ? host : serverName);
    if (security == u"tls"_s) {
        stream["tlsSettings"] = {{"serverName", sni}, {"fingerprint", utf8(fingerprint)}};
    } else if (security == u"reality"_s) {
        stream["realitySettings"] = {{"serverName", sni},
                                     {"fingerprint", utf8(fingerprint)},
                                     {"publicKey", utf8(publicKey)},
                                     {"shortId", utf8(shortId)}};
    }
    if (network == u"ws"_s) {
        stream["wsSettings"] = {{"path", utf8(path.isEmpty() ? u"/"_s : path)},
                                {"headers", {{"Host", utf8(hostHeader)}}}};
    } else if (network == u"grpc"_s) {
        stream["grpcSettings"] = {{"serviceName", utf8(path)}};
    }

    const ordered_json config = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         ordered_json::array({{{"tag", "socks"},
                               {"port", 10808},
                               {"listen", "127.0.0.1"},
                               {"protocol", "socks"},
                               {"settings", {{"auth", "noauth"}, {"udp", true}}}}})},
        {"outbounds",
         ordered_json::array(
             {{{"tag", "proxy"},
               {"protocol", "vless"},
               {"settings",
                {{"vnext", ordered_json::array({{{"address", utf8(host)},
                                                 {"port", port},
                                                 {"users", ordered_json::array({user})}}})}}},
               {"streamSettings", stream}},
              {{"tag", "direct"}, {"protocol", "freedom"}},
              {{"tag", "block"}, {"protocol", "blackhole"}}})},
    };
    return QString::fromStdString(config.dump());
}

} // namespace korvel::tunnel
