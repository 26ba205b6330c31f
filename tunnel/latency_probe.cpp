#include "korvel/tunnel/latency_probe.h"

#include "korvel/tunnel/convert_mobile_to_desktop.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <exception>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

std::optional<ProbeEndpoint> coreEndpoint(const QString &accessLink, const QString &serverAddress)
{
    QString configuration;
    try {
        configuration = buildCoreConfiguration(accessLink, serverAddress);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    const QJsonObject outbound = QJsonDocument::fromJson(configuration.toUtf8())
                                     .object()[u"outbounds"_s].toArray().at(0).toObject();
    const QJsonObject server = outbound[u"settings"_s][u"vnext"_s].toArray().at(0).toObject();
    const QJsonValue port = server[u"port"_s];
    const QString host = server[u"address"_s].toString();
    if (host.isEmpty() || !port.isDouble() || port.toDouble() < 1 || port.toDouble() > 65535)
        return std::nullopt;
    return ProbeEndpoint{host, quint16(port.toInt()),
                         outbound[u"streamSettings"_s][u"tlsSettings"_s][u"serverName"_s].toString()};
}

LatencyProbe::Connect LatencyProbe::tlsConnect()
{
    return [](const ProbeEndpoint &endpoint, std::function<void(bool)> done) -> std::unique_ptr<QObject> {
        auto socket = std::make_unique<QSslSocket>();
        // Straight to the server: never the desktop's proxy, never the tunnel's SOCKS port.
        socket->setProxy(QNetworkProxy::NoProxy);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(tls);
        QSslSocket *raw = socket.get();
        auto finish = [raw, done](bool answered) {
            raw->disconnect();
            // Closed at once: no close alert, no request.
            raw->abort();
            done(answered);
        };
        QObject::connect(raw, &QSslSocket::encrypted, raw, [finish] { finish(true); });
        QObject::connect(raw, &QSslSocket::errorOccurred, raw, [finish](QAbstractSocket::SocketError) { finish(false); });
        QObject::connect(raw, &QSslSocket::sslErrors, raw, [raw](const QList<QSslError> &) { raw->ignoreSslErrors(); });
        raw->connectToHostEncrypted(endpoint.host, endpoint.port, endpoint.serverName);
        return socket;
    };
}

LatencyProbe::Clock LatencyProbe::steadyClock()
{
    return [] { return std::chrono::steady_clock::now(); };
}

struct LatencyProbe::Attempt
{
    int index = 0;
    std::chrono::steady_clock::time_point started;
    QTimer bound;
    std::unique_ptr<QObject> connection;
};

LatencyProbe::LatencyProbe(Connect connect, Clock clock, std::chrono::milliseconds bound, QObject *parent)
    : QObject(parent)
    , m_connect(std::move(connect))
    , m_clock(std::move(clock))
    , m_bound(bound)
{
}

LatencyProbe::~LatencyProbe() = default;

void LatencyProbe::measure(const QList<ProbeEndpoint> &endpoints)
{
    ++m_run;
    m_attempts.clear();
    m_endpoints = endpoints;
    m_results = QList<Result>(endpoints.size());
    m_next = 0;
    m_pending = int(endpoints.size());
    m_peak = 0;
    m_running = true;
    if (m_pending == 0) {
        m_running = false;
        emit finished();
        return;
    }
    startNext();
}

void LatencyProbe::startNext()
{
    const quint64 run = m_run;
    while (m_running && run == m_run && int(m_attempts.size()) < maxConcurrent && m_next < m_endpoints.size()) {
        auto attempt = std::make_unique<Attempt>();
        Attempt *raw = attempt.get();
        raw->index = m_next++;
        raw->started = m_clock();
        raw->bound.setSingleShot(true);
        raw->bound.setInterval(m_bound);
        const int index = raw->index;
        connect(&raw->bound, &QTimer::timeout, this, [this, index] { complete(index, false); });
        m_attempts.push_back(std::move(attempt));
        m_peak = std::max(m_peak, int(m_attempts.size()));
        raw->bound.start();
        // A connect step may answer at once; the answer is taken on the next turn of the loop so the
        // attempt is fully set up first.
        QPointer<LatencyProbe> self(this);
        raw->connection = m_connect(m_endpoints.at(index), [self, run, index](bool answered) {
            if (!self)
                return;
            QMetaObject::invokeMethod(self.data(), [self, run, index, answered] {
                if (self && run == self->m_run)
                    self->complete(index, answered);
            }, Qt::QueuedConnection);
        });
    }
}

void LatencyProbe::complete(int index, bool answered)
{
    const auto found = std::find_if(m_attempts.begin(), m_attempts.end(),
                                    [index](const auto &attempt) { return attempt->index == index; });
    if (found == m_attempts.end())
        return;
    if (answered) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock() - (*found)->started);
        m_results[index] = std::max(elapsed, std::chrono::milliseconds(0));
    }
    // Abandoning the attempt closes its connection (deferred: this may run inside its own signal).
    if (QObject *connection = (*found)->connection.release())
        connection->deleteLater();
    m_attempts.erase(found);
    --m_pending;
    emit resultReady(index);
    if (m_pending == 0) {
        m_running = false;
        emit finished();
        return;
    }
    startNext();
}

} // namespace korvel::tunnel
