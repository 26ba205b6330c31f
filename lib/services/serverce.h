#pragma once

#include <QCoroTask>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>

namespace korvel {

// The client's only contact with the subscription service. Each call is one HTTPS GET on its own
// connection; nothing (cookies, cache, connections) outlives a call. Calls never throw: a non-200
// reply yields none silently, a failure yields none plus a console line (fetchGetSubscribeById) or
// the map {"error": ...} (fetchGetByEmailAndName). Failure texts never hold the URL, key, e-mail or
// any part of a reply. A call keeps running safely if the client is destroyed while it waits.
class ServiceClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxRedirects = 5;
    static constexpr qint64 defaultMaxReplyBytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds defaultTimeout{30000};

    // apiOrigin: scheme+host(+port), no trailing slash. tls: lets tests (and the local demo) trust an
    // extra CA; certificate checks are never switched off.
    explicit ServiceClient(QString apiOrigin, QSslConfiguration tls = QSslConfiguration::defaultConfiguration(),
                           QObject *parent = nullptr);
    // The same with the TLS configuration made on the first call: the TLS stack (OpenSSL, the
    // system's CAs) then loads when the service is first asked, not while the window first shows.
    ServiceClient(QString apiOrigin, std::function<QSslConfiguration()> makeTls, QObject *parent = nullptr);

    // GET apiOrigin + "/api/v1/subscribe/" + key (one percent-encoded path segment).
    QCoro::Task<std::optional<QVariantMap>> fetchGetSubscribeById(QString key);
    // GET apiOrigin + "/api/v1/servers/list?email=" + e-mail (only characters a query cannot hold escaped).
    QCoro::Task<std::optional<QVariantMap>> fetchGetByEmailAndName(QString email);

    // Whole-call bound: a reply that has not completed by then takes the failure path.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return m_timeout; }
    // Larger replies are dropped unread and take the failure path.
    void setMaxReplyBytes(qint64 bytes) { m_maxReplyBytes = bytes; }
    [[nodiscard]] qint64 maxReplyBytes() const { return m_maxReplyBytes; }

    [[nodiscard]] QString apiOrigin() const { return m_apiOrigin; }

private:
    const QSslConfiguration &tls();

    QString m_apiOrigin;
    std::function<QSslConfiguration()> m_makeTls;
    std::optional<QSslConfiguration> m_tls;
    std::chrono::milliseconds m_timeout = defaultTimeout;
    qint64 m_maxReplyBytes = defaultMaxReplyBytes;
};

// Builds the TLS configuration the client uses for the service at apiOrigin: the system's CAs, plus the
// local demo's authorities (PEM) only while that origin is this machine itself, so a demo's trust can
// never reach a real service.
QSslConfiguration serviceTlsConfiguration(const QString &apiOrigin, const QByteArray &demoAuthoritiesPem = {});

// The body of a status-200 reply read as the JSON object it must be: the object, or a failure text
// ("FormatException: ...") that quotes nothing from the body.
struct DecodedReply
{
    std::optional<QVariantMap> object;
    QString failure;
};
[[nodiscard]] DecodedReply decodeServiceReply(const QByteArray &body);

// The service URLs as sent, exposed for tests of the encodings.
[[nodiscard]] QByteArray encodeKeySegment(const QString &key);
[[nodiscard]] QByteArray encodeEmailQueryValue(const QString &email);

} // namespace korvel
