#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <memory>

class QSslServer;
class QSslSocket;

namespace korvel::testing {

// One canned answer of the fake service.
struct FakeReply
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    int redirects = 0;                      // 302 hops the client must follow before this answer
    std::chrono::milliseconds delay{0};     // wait before answering
    bool hang = false;                      // never answer; the connection stays open

    // 200 (or status) with the map as a JSON object.
    static FakeReply json(const QVariantMap &object, int status = 200);
    // 200 {"vless_link": link}: an accepted key.
    static FakeReply accepted(const QString &vlessLink);
    // {"detail": text}, e.g. "id is used", "token key not found"; 200 unless told.
    static FakeReply detail(const QString &text, int status = 200);
    // 200 {"servers": [...], "end_date": endDate}; servers are maps with "url_address" and "location".
    static FakeReply serverList(const QVariantList &servers, const QString &endDate);
    // Any status with a raw body (non-JSON, JSON arrays, bad UTF-8, other charsets...).
    static FakeReply raw(int status, const QByteArray &body, const QByteArray &contentType = "application/json");
    // A 200 JSON object padded to at least the given size.
    static FakeReply oversized(qint64 bytes);
    static FakeReply hanging();

    [[nodiscard]] FakeReply withRedirects(int count) const;
    [[nodiscard]] FakeReply withDelay(std::chrono::milliseconds wait) const;
};

// What the fake service saw of one request.
struct FakeRequest
{
    enum class Endpoint { Subscribe, ServerList, Redirect, Other };
    Endpoint endpoint = Endpoint::Other;
    QByteArray method;
    QByteArray target;                    // request target exactly as sent, e.g. "/api/v1/subscribe/a%2Fb"
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QString key;                          // Subscribe: the decoded path segment
    QString email;                        // ServerList: the decoded "email" value (no "+" to space)
    QByteArray rawEmail;                  // ServerList: the "email" value as sent
    QByteArray query;                     // everything after "?", as sent
};

// HTTPS server on 127.0.0.1 speaking the subscription service's two endpoints:
//   GET /api/v1/subscribe/<key>          -> the reply set for that key, else the default key reply
//   GET /api/v1/servers/list?email=<e>   -> the reply set for that e-mail, else the default e-mail reply
// Every answer closes its connection and carries a Set-Cookie header, so tests can check that no
// cookie ever comes back. Use one instance per test (or clear the log between rows).
class FakeService : public QObject
{
    Q_OBJECT
public:
    // serverTls: certificate and key, e.g. TestCa::serverConfiguration().
    explicit FakeService(QSslConfiguration serverTls, QObject *parent = nullptr);
    ~FakeService() override;

    // Listens on address:port (0 = any free port). False when the port cannot be bound.
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    [[nodiscard]] quint16 port() const;
    // "https://127.0.0.1:<port>", no trailing slash: the client's apiOrigin.
    [[nodiscard]] QString origin() const;

    void setKeyReply(const QString &key, const FakeReply &reply) { m_keyReplies.insert(key, reply); }
    // Default: 404 {"detail": "token key not found"}.
    void setDefaultKeyReply(const FakeReply &reply) { m_defaultKeyReply = reply; }
    void setEmailReply(const QString &email, const FakeReply &reply) { m_emailReplies.insert(email, reply); }
    // Default: 404 {"detail": "Not Found"}.
    void setDefaultEmailReply(const FakeReply &reply) { m_defaultEmailReply = reply; }
    void clearReplies();

    // Every request received, in arrival order, redirect hops included.
    [[nodiscard]] const QList<FakeRequest> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    // Connections whose TLS handshake failed (an untrusting client aborts it).
    [[nodiscard]] int failedHandshakes() const { return m_failedHandshakes; }

signals:
    void requestReceived(const korvel::testing::FakeRequest &request);

private:
    void onConnection();
    void onReadyRead(QSslSocket *socket);
    void handle(QSslSocket *socket, FakeRequest request);
    void answer(QSslSocket *socket, const FakeReply &reply);
    void send(QSslSocket *socket, int status, const QByteArray &body, const QByteArray &contentType,
              const QByteArray &extraHeaders = {});

    std::unique_ptr<QSslServer> m_server;
    QHash<QString, FakeReply> m_keyReplies;
    QHash<QString, FakeReply> m_emailReplies;
    FakeReply m_defaultKeyReply;
    FakeReply m_defaultEmailReply;
    QList<FakeRequest> m_requests;
    QHash<int, FakeReply> m_chains; // redirect chains in progress, by id
    int m_nextChain = 1;
    int m_failedHandshakes = 0;
};

} // namespace korvel::testing
