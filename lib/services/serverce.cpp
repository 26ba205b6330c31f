#include "services/serverce.h"

#include "korvel/engine/Console.h"

#include <QCoroNetworkReply>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <memory>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

const QString subscribeFailurePrefix = u"Ошибка при выполнении запроса fetchGetSubscribeById: "_s;
const QString serversFailurePrefix = u"Ошибка при выполнении запроса fetchGetByEmailAndName: "_s;

// Result of one GET: a JSON object (status 200), a silent "none" (any other final status), or a
// failure with a description that holds no URL, key, e-mail or reply text.
struct Outcome
{
    enum class Kind { Object, NotOk, Failure };
    Kind kind = Kind::Failure;
    QVariantMap object;
    QString failure;
};

bool isQueryByteAllowed(char c)
{
    // RFC 3986 query characters, without "&" and "#" so the value cannot add parameters or a fragment.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("-._~!$'()*+,;=:@/?").contains(c);
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

QString networkErrorText(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: return u"the connection was refused"_s;
    case QNetworkReply::RemoteHostClosedError: return u"the server closed the connection early"_s;
    case QNetworkReply::HostNotFoundError: return u"the host name was not found"_s;
    case QNetworkReply::TimeoutError: return u"the connection timed out"_s;
    case QNetworkReply::SslHandshakeFailedError: return u"the TLS handshake failed"_s;
    case QNetworkReply::TemporaryNetworkFailureError: return u"the network is temporarily unavailable"_s;
    case QNetworkReply::NetworkSessionFailedError: return u"no network session"_s;
    case QNetworkReply::TooManyRedirectsError: return u"more than %1 redirects"_s.arg(ServiceClient::maxRedirects);
    case QNetworkReply::InsecureRedirectError: return u"a redirect to a less secure scheme was refused"_s;
    case QNetworkReply::ProtocolFailure: return u"the reply broke the HTTP protocol"_s;
    default: break;
    }
    const char *key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return key ? QString::fromLatin1(key) : u"network error %1"_s.arg(int(error));
}

QString networkKind(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError: return u"TlsException"_s;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError: return u"RedirectException"_s;
    default: return u"NetworkException"_s;
    }
}

// Certificate problems by their fixed names; Qt's own texts may quote names from the certificate.
QString sslErrorsText(const QList<QSslError> &errors)
{
    QStringList names;
    const QMetaEnum meta = QMetaEnum::fromType<QSslError::SslError>();
    for (const QSslError &e : errors) {
        const char *key = meta.valueToKey(e.error());
        const QString name = key ? QString::fromLatin1(key) : u"SslError%1"_s.arg(int(e.error()));
        if (!names.contains(name))
            names << name;
    }
    return names.join(u", "_s);
}

Outcome failure(const QString &kind, const QString &message)
{
    return {Outcome::Kind::Failure, {}, kind + u": "_s + message};
}

Outcome decodeObject(const QByteArray &body)
{
    DecodedReply reply = decodeServiceReply(body);
    if (!reply.object)
        return {Outcome::Kind::Failure, {}, reply.failure};
    return {Outcome::Kind::Object, std::move(*reply.object), {}};
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET on a connection of its own, following at most ServiceClient::maxRedirects redirects by hand
// so every hop carries the same header. Uses only its arguments, so it is safe after the client is gone.
QCoro::Task<Outcome> getObject(QUrl url, QSslConfiguration tls, std::chrono::milliseconds timeout, qint64 maxBytes)
{
    // A manager per call: no cookie jar, cache or connection is shared with any other call.
    auto manager = std::make_unique<QNetworkAccessManager>();

    bool timedOut = false;
    QPointer<QNetworkReply> current;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&timedOut, &current] {
        timedOut = true;
        if (current)
            current->abort();
    });
    timer.start(timeout);

    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
        request.setSslConfiguration(tls);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

        std::unique_ptr<QNetworkReply> reply(manager->get(request));
        QNetworkReply *raw = reply.get();
        current = raw;

        bool tooLarge = false;
        QList<QSslError> sslErrors;
        QObject::connect(raw, &QNetworkReply::sslErrors, raw,
                         [&sslErrors](const QList<QSslError> &errors) { sslErrors += errors; });
        auto checkSize = [raw, maxBytes, &tooLarge](qint64 received, qint64 total) {
            if (!tooLarge && (received > maxBytes || total > maxBytes || raw->bytesAvailable() > maxBytes)) {
                tooLarge = true;
                raw->abort();
            }
        };
        QObject::connect(raw, &QNetworkReply::downloadProgress, raw, checkSize);
        QObject::connect(raw, &QNetworkReply::readyRead, raw, [checkSize] { checkSize(0, -1); });

        if (!raw->isFinished() && !timedOut) {
            auto awaitable = qCoro(raw);
            co_await awaitable.waitForFinished();
        }
        if (timedOut)
            co_return failure(u"TimeoutException"_s,
                              u"no complete reply within %1 ms"_s.arg(qint64(timeout.count())));

        const QNetworkReply::NetworkError error = raw->error();
        const QVariant statusAttr = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = statusAttr.toInt();
        const QUrl location = raw->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();

        if (statusAttr.isValid() && isRedirect(status) && location.isValid()) {
            if (redirects >= ServiceClient::maxRedirects)
                co_return failure(u"RedirectException"_s,
                                  u"more than %1 redirects"_s.arg(ServiceClient::maxRedirects));
            const QUrl next = url.resolved(location);
            if (next.scheme() != u"https"_s)
                co_return failure(u"RedirectException"_s, u"a redirect left HTTPS"_s);
            url = next;
            continue;
        }
        // Any other final status: none, and the body stays unread.
        if (statusAttr.isValid() && status != 200)
            co_return Outcome{Outcome::Kind::NotOk, {}, {}};
        if (tooLarge)
            co_return failure(u"FormatException"_s, u"the reply is larger than %1 bytes"_s.arg(maxBytes));
        if (error != QNetworkReply::NoError) {
            QString message = networkErrorText(error);
            if (!sslErrors.isEmpty())
                message += u" ("_s + sslErrorsText(sslErrors) + u")"_s;
            co_return failure(networkKind(error), message);
        }
        if (!statusAttr.isValid())
            co_return failure(u"NetworkException"_s, u"the reply has no HTTP status"_s);
        co_return decodeObject(raw->readAll());
    }
}

QUrl serviceUrl(const QString &origin, const QByteArray &pathAndQuery)
{
    return QUrl::fromEncoded(origin.toUtf8() + pathAndQuery, QUrl::StrictMode);
}

} // namespace

DecodedReply decodeServiceReply(const QByteArray &body)
{
    const auto formatFailure = [](const QString &message) {
        return DecodedReply{std::nullopt, u"FormatException: "_s + message};
    };
    // Strict UTF-8 whatever charset the reply names.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return formatFailure(u"the reply is not valid UTF-8"_s);
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return formatFailure(u"the reply is not valid JSON (%1)"_s.arg(parseError.errorString()));
    if (!doc.isObject())
        return formatFailure(u"the reply is not a JSON object"_s);
    return DecodedReply{doc.object().toVariantMap(), {}};
}

QByteArray encodeKeySegment(const QString &key)
{
    // A bare dot segment would be folded into another path by URL normalisation.
    if (key == u"."_s)
        return "%2E";
    if (key == u".."_s)
        return "%2E%2E";
    // Keeps exactly the RFC 3986 unreserved characters.
    return key.toUtf8().toPercentEncoding();
}

QByteArray encodeEmailQueryValue(const QString &email)
{
    const QByteArray bytes = email.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '%' && i + 2 < bytes.size() && isHex(bytes.at(i + 1)) && isHex(bytes.at(i + 2))) {
            out += c; // an escape already in the text stays as it is
        } else if (c != '%' && isQueryByteAllowed(c)) {
            out += c;
        } else {
            out += '%';
            out += QByteArray::number(uchar(c), 16).rightJustified(2, '0').toUpper();
        }
    }
    return out;
}

ServiceClient::ServiceClient(QString apiOrigin, QSslConfiguration tls, QObject *parent)
    : QObject(parent)
    , m_apiOrigin(std::move(apiOrigin))
    , m_tls(std::move(tls))
{
}

ServiceClient::ServiceClient(QString apiOrigin, std::function<QSslConfiguration()> makeTls, QObject *parent)
    : QObject(parent)
    , m_apiOrigin(std::move(apiOrigin))
    , m_makeTls(std::move(makeTls))
{
}

const QSslConfiguration &ServiceClient::tls()
{
    if (!m_tls)
        m_tls = m_makeTls ? m_makeTls() : QSslConfiguration::defaultConfiguration();
    return *m_tls;
}

QCoro::Task<std::optional<QVariantMap>> ServiceClient::fetchGetSubscribeById(QString key)
{
    const QByteArray segment = encodeKeySegment(key);
    Outcome outcome;
    if (segment.startsWith("%2E") && (segment == "%2E" || segment == "%2E%2E")) {
        // Qt's URL handling turns "%2E" back into a dot and then drops dot segments, so such a key
        // cannot be sent as one segment: refuse it here instead of asking another path.
        outcome = failure(u"ArgumentError"_s, u"the key cannot be sent as a path segment"_s);
    } else {
        const QUrl url = serviceUrl(m_apiOrigin, "/api/v1/subscribe/" + segment);
        const auto config = tls();
        outcome = co_await getObject(url, config, m_timeout, m_maxReplyBytes);
    }
    switch (outcome.kind) {
    case Outcome::Kind::Object: co_return outcome.object;
    case Outcome::Kind::NotOk: co_return std::nullopt;
    case Outcome::Kind::Failure: break;
    }
    consoleLine(subscribeFailurePrefix + outcome.failure);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QVariantMap>> ServiceClient::fetchGetByEmailAndName(QString email)
{
    const QUrl url = serviceUrl(m_apiOrigin, "/api/v1/servers/list?email=" + encodeEmailQueryValue(email));
    const auto config = tls();
    const Outcome outcome = co_await getObject(url, config, m_timeout, m_maxReplyBytes);
    switch (outcome.kind) {
    case Outcome::Kind::Object: co_return outcome.object;
    case Outcome::Kind::NotOk: co_return std::nullopt;
    case Outcome::Kind::Failure: break;
    }
    co_return QVariantMap{{u"error"_s, QString(serversFailurePrefix + outcome.failure)}};
}

QSslConfiguration serviceTlsConfiguration(const QString &apiOrigin, const QByteArray &demoAuthoritiesPem)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (demoAuthoritiesPem.isEmpty())
        return tls;
    const QString host = QUrl(apiOrigin).host();
    const bool loopback = host.compare(u"localhost"_s, Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
    if (!loopback) {
        qWarning("The demo certificate authority is only trusted for a service on this machine; using the system CAs only");
        return tls;
    }
    const QList<QSslCertificate> demo = QSslCertificate::fromData(demoAuthoritiesPem, QSsl::Pem);
    if (demo.isEmpty())
        qWarning("The demo certificate authority holds no PEM certificate; using the system CAs only");
    tls.addCaCertificates(demo);
    return tls;
}

} // namespace korvel
