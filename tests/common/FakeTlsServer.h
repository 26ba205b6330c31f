#pragma once

// A stand-in for a VPN server as a latency probe meets it, on a loopback address: it answers the TLS
// handshake at once, after a delay, or never, and records every byte clients send (the raw stream,
// and what arrives inside TLS).
//
//   FakeTlsServer slow(FakeTlsServer::Answer::afterDelay, 1000ms);
//   QVERIFY(slow.listen(QHostAddress(u"127.0.0.2"_s), port, ca->serverConfiguration()));
//   ... probe ...
//   QVERIFY(!slow.received().contains(userId));

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <memory>

namespace korvel::testing {

class FakeTlsServer
{
public:
    enum class Answer { atOnce, afterDelay, never };

    explicit FakeTlsServer(Answer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : m_answer(answer)
        , m_delay(delay)
    {
    }

    // Listens on address:port (0: any free port); the TLS side uses `tls`. False when it cannot.
    bool listen(const QHostAddress &address, quint16 port, const QSslConfiguration &tls)
    {
        if (m_answer != Answer::never) {
            m_tls.setSslConfiguration(tls);
            if (!m_tls.listen(QHostAddress::LocalHost, 0))
                return false;
            QObject::connect(&m_tls, &QTcpServer::pendingConnectionAvailable, &m_tls, [this] { takeTlsConnections(); });
        }
        if (!m_front.listen(address, port))
            return false;
        QObject::connect(&m_front, &QTcpServer::newConnection, &m_front, [this] { takeClients(); });
        return true;
    }

    [[nodiscard]] quint16 port() const { return m_front.serverPort(); }
    // Every byte clients sent, as it came over TCP.
    [[nodiscard]] QByteArray received() const { return m_received; }
    // What arrived inside completed TLS sessions (a request would be here).
    [[nodiscard]] QByteArray receivedInsideTls() const { return m_insideTls; }
    [[nodiscard]] int connections() const { return m_connections; }
    [[nodiscard]] int handshakes() const { return m_handshakes; }

private:
    // Each client's bytes go on to the TLS side as they come; the TLS side's answer comes back at
    // once or once the delay since the client's arrival has passed.
    void takeClients()
    {
        while (QTcpSocket *client = m_front.nextPendingConnection()) {
            ++m_connections;
            QPointer<QTcpSocket> front(client);
            QObject::connect(client, &QTcpSocket::readyRead, client, [this, front] { m_received += front->readAll(); });
            if (m_answer == Answer::never)
                continue; // accepted by the kernel, never answered
            auto *inner = new QTcpSocket(client);
            auto pending = std::make_shared<QByteArray>();
            auto released = std::make_shared<bool>(m_answer == Answer::atOnce);
            QObject::disconnect(client, &QTcpSocket::readyRead, nullptr, nullptr);
            QObject::connect(client, &QTcpSocket::readyRead, client, [this, front, inner] {
                const QByteArray bytes = front->readAll();
                m_received += bytes;
                inner->write(bytes);
            });
            QObject::connect(inner, &QTcpSocket::readyRead, inner, [front, inner, pending, released] {
                const QByteArray bytes = inner->readAll();
                if (*released)
                    front->write(bytes);
                else
                    *pending += bytes;
            });
            if (!*released) {
                QTimer::singleShot(m_delay, client, [front, pending, released] {
                    *released = true;
                    front->write(*pending);
                    pending->clear();
                });
            }
            QObject::connect(client, &QTcpSocket::disconnected, inner, [inner] { inner->disconnectFromHost(); });
            QObject::connect(inner, &QTcpSocket::disconnected, client, [front] {
                if (front)
                    front->disconnectFromHost();
            });
            inner->connectToHost(QHostAddress::LocalHost, m_tls.serverPort());
        }
    }

    void takeTlsConnections()
    {
        while (QTcpSocket *socket = m_tls.nextPendingConnection()) {
            auto *tls = qobject_cast<QSslSocket *>(socket);
            if (!tls)
                continue;
            ++m_handshakes; // only completed handshakes are handed out
            QObject::connect(tls, &QSslSocket::readyRead, tls, [this, tls] { m_insideTls += tls->readAll(); });
            QObject::connect(tls, &QSslSocket::disconnected, tls, &QObject::deleteLater);
        }
    }

    // Declared before the servers: it outlives their sockets.
    Answer m_answer;
    std::chrono::milliseconds m_delay;
    QByteArray m_received;
    QByteArray m_insideTls;
    int m_connections = 0;
    int m_handshakes = 0;
    QTcpServer m_front;
    QSslServer m_tls;
};

} // namespace korvel::testing
