#include "FakeService.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace korvel::testing {

namespace {

constexpr qsizetype maxHeaderBytes = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

QByteArray toJson(const QVariantMap &object)
{
    return QJsonDocument(QJsonObject::fromVariantMap(object)).toJson(QJsonDocument::Compact);
}

} // namespace

FakeReply FakeReply::json(const QVariantMap &object, int status)
{
    return raw(status, toJson(object));
}

FakeReply FakeReply::accepted(const QString &vlessLink)
{
    return json({{u"vless_link"_s, vlessLink}});
}

FakeReply FakeReply::detail(const QString &text, int status)
{
    return json({{u"detail"_s, text}}, status);
}

FakeReply FakeReply::serverList(const QVariantList &servers, const QString &endDate)
{
    return json({{u"servers"_s, servers}, {u"end_date"_s, endDate}});
}

FakeReply FakeReply::raw(int status, const QByteArray &body, const QByteArray &contentType)
{
    FakeReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = contentType;
    return reply;
}

FakeReply FakeReply::oversized(qint64 bytes)
{
    QByteArray body = "{\"padding\":\"";
    body += QByteArray(qMax<qint64>(bytes, 0), 'x');
    body += "\"}";
    return raw(200, body);
}

FakeReply FakeReply::hanging()
{
    FakeReply reply;
    reply.hang = true;
    return reply;
}

FakeReply FakeReply::withRedirects(int count) const
{
    FakeReply copy = *this;
    copy.redirects = count;
    return copy;
}

FakeReply FakeReply::withDelay(std::chrono::milliseconds wait) const
{
    FakeReply copy = *this;
    copy.delay = wait;
    return copy;
}

FakeService::FakeService(QSslConfiguration serverTls, QObject *parent)
    : QObject(parent)
    , m_server(std::make_unique<QSslServer>())
    , m_defaultKeyReply(FakeReply::detail(u"token key not found"_s, 404))
    , m_defaultEmailReply(FakeReply::detail(u"Not Found"_s, 404))
{
    // HTTP/1.1 only: the handler below speaks nothing else.
    serverTls.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
    m_server->setSslConfiguration(serverTls);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &FakeService::onConnection);
    connect(m_server.get(), &QSslServer::errorOccurred, this, [this](QSslSocket *socket, QAbstractSocket::SocketError) {
        if (!socket->isEncrypted())
            ++m_failedHandshakes;
    });
}

FakeService::~FakeService() = default;

bool FakeService::listen(quint16 port, const QHostAddress &address)
{
    return m_server->listen(address, port);
}

quint16 FakeService::port() const
{
    return m_server->serverPort();
}

QString FakeService::origin() const
{
    return u"https://127.0.0.1:%1"_s.arg(port());
}

void FakeService::clearReplies()
{
    m_keyReplies.clear();
    m_emailReplies.clear();
    m_defaultKeyReply = FakeReply::detail(u"token key not found"_s, 404);
    m_defaultEmailReply = FakeReply::detail(u"Not Found"_s, 404);
}

void FakeService::onConnection()
{
    while (m_server->hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server->nextPendingConnection());
        if (!socket)
            continue;
        socket->setParent(this);
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void FakeService::onReadyRead(QSslSocket *socket)
{
    if (socket->property("korvelHandled").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray buffer = socket->property("korvelBuffer").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > maxHeaderBytes) {
            socket->setProperty("korvelHandled", true);
            send(socket, 400, "{}", "application/json");
        } else {
            socket->setProperty("korvelBuffer", buffer);
        }
        return;
    }
    socket->setProperty("korvelHandled", true);
    socket->setProperty("korvelBuffer", QVariant());

    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    FakeRequest request;
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const qsizetype question = request.target.indexOf('?');
    const QByteArray path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);

    static const QByteArray subscribePrefix = "/api/v1/subscribe/";
    if (path.startsWith(subscribePrefix) && !path.mid(subscribePrefix.size()).contains('/')) {
        request.endpoint = FakeRequest::Endpoint::Subscribe;
        request.key = QUrl::fromPercentEncoding(path.mid(subscribePrefix.size()));
    } else if (path == "/api/v1/servers/list") {
        request.endpoint = FakeRequest::Endpoint::ServerList;
        for (const QByteArray &pair : request.query.split('&')) {
            if (pair.startsWith("email=")) {
                request.rawEmail = pair.mid(6);
                request.email = QUrl::fromPercentEncoding(request.rawEmail);
                break;
            }
        }
    } else if (path.startsWith("/redirect/")) {
        request.endpoint = FakeRequest::Endpoint::Redirect;
    }
    handle(socket, request);
}

void FakeService::handle(QSslSocket *socket, FakeRequest request)
{
    m_requests.append(request);
    emit requestReceived(request);

    if (request.method != "GET") {
        send(socket, 405, "{\"detail\":\"Method Not Allowed\"}", "application/json");
        return;
    }
    switch (request.endpoint) {
    case FakeRequest::Endpoint::Subscribe:
        answer(socket, m_keyReplies.value(request.key, m_defaultKeyReply));
        return;
    case FakeRequest::Endpoint::ServerList:
        answer(socket, m_emailReplies.value(request.email, m_defaultEmailReply));
        return;
    case FakeRequest::Endpoint::Redirect: {
        // /redirect/<chain>/<hops left>
        const QList<QByteArray> parts = request.target.split('/');
        const int chain = parts.value(2).toInt();
        const int left = parts.value(3).toInt();
        if (!m_chains.contains(chain)) {
            send(socket, 404, "{\"detail\":\"Not Found\"}", "application/json");
        } else if (left <= 0) {
            FakeReply final = m_chains.take(chain);
            final.redirects = 0;
            answer(socket, final);
        } else {
            send(socket, 302, {}, "application/json",
                 "Location: " + origin().toUtf8() + "/redirect/" + QByteArray::number(chain) + '/' +
                     QByteArray::number(left - 1) + "\r\n");
        }
        return;
    }
    case FakeRequest::Endpoint::Other:
        send(socket, 404, "{\"detail\":\"Not Found\"}", "application/json");
        return;
    }
}

void FakeService::answer(QSslSocket *socket, const FakeReply &reply)
{
    if (reply.redirects > 0) {
        const int chain = m_nextChain++;
        m_chains.insert(chain, reply);
        send(socket, 302, {}, "application/json",
             "Location: " + origin().toUtf8() + "/redirect/" + QByteArray::number(chain) + '/' +
                 QByteArray::number(reply.redirects - 1) + "\r\n");
        return;
    }
    if (reply.hang)
        return;
    if (reply.delay.count() > 0) {
        QTimer::singleShot(reply.delay, socket, [this, socket, reply] {
            send(socket, reply.status, reply.body, reply.contentType);
        });
        return;
    }
    send(socket, reply.status, reply.body, reply.contentType);
}

void FakeService::send(QSslSocket *socket, int status, const QByteArray &body, const QByteArray &contentType,
                       const QByteArray &extraHeaders)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "Set-Cookie: fake_session=fake-cookie-value; Path=/; Secure\r\n";
    head += "Connection: close\r\n";
    head += extraHeaders;
    head += "\r\n";
    socket->write(head);
    socket->write(body);
    socket->disconnectFromHost();
}

} // namespace korvel::testing
