#include "server_latency.h"

#include <QCoroSignal>

using namespace Qt::StringLiterals;

namespace korvel {

ServerLatency::ServerLatency(QObject *parent)
    : QObject(parent)
{
}

void ServerLatency::setProbe(tunnel::LatencyProbe::Connect connect, tunnel::LatencyProbe::Clock clock)
{
    m_connect = std::move(connect);
    m_clock = std::move(clock);
    delete m_probe;
}

QString ServerLatency::figureText(const tunnel::LatencyProbe::Result &result)
{
    return result ? tr("%1 мс").arg(result->count()) : tr("нет ответа");
}

bool ServerLatency::isFresh(const QStringList &addresses) const
{
    const auto now = m_clock();
    for (const QString &address : addresses) {
        const auto found = m_measured.constFind(address);
        if (found == m_measured.cend() || now - found->at >= freshFor)
            return false;
    }
    return true;
}

void ServerLatency::measure(const QString &accessLink, const QStringList &addresses)
{
    if (!m_probe) {
        m_probe = new tunnel::LatencyProbe(m_connect, m_clock, tunnel::LatencyProbe::defaultBound, this);
        connect(m_probe, &tunnel::LatencyProbe::resultReady, this, &ServerLatency::onResult);
        connect(m_probe, &tunnel::LatencyProbe::finished, this, &ServerLatency::figuresChanged);
    }
    // Each address once, in list order; one that cannot be reached by the core has no answer.
    m_runAddresses.clear();
    QList<tunnel::ProbeEndpoint> endpoints;
    for (const QString &address : addresses) {
        if (address.isEmpty() || m_runAddresses.contains(address))
            continue;
        const auto endpoint = tunnel::coreEndpoint(accessLink, address);
        if (!endpoint) {
            m_measured.insert(address, {std::nullopt, m_clock()});
            m_figures.insert(address, figureText(std::nullopt));
            continue;
        }
        m_runAddresses.append(address);
        endpoints.append(*endpoint);
    }
    m_probe->measure(endpoints);
    emit figuresChanged();
}

void ServerLatency::measureIfStale(const QString &accessLink, const QStringList &addresses)
{
    if (!isMeasuring() && !isFresh(addresses))
        measure(accessLink, addresses);
}

QCoro::Task<> ServerLatency::ensureFresh(QString accessLink, QStringList addresses)
{
    if (isFresh(addresses))
        co_return;
    QPointer<ServerLatency> self(this);
    if (!isMeasuring())
        measure(accessLink, addresses);
    if (self && m_probe && m_probe->isRunning())
        co_await qCoro(m_probe.data(), &tunnel::LatencyProbe::finished);
}

std::optional<QString> ServerLatency::fastest(const QStringList &addresses) const
{
    std::optional<QString> best;
    std::chrono::milliseconds bestTime{};
    for (const QString &address : addresses) {
        const auto found = m_measured.constFind(address);
        if (found == m_measured.cend() || !found->result)
            continue;
        if (!best || *found->result < bestTime) {
            best = address;
            bestTime = *found->result;
        }
    }
    return best;
}

void ServerLatency::onResult(int index)
{
    if (index < 0 || index >= m_runAddresses.size() || !m_probe)
        return;
    const QString &address = m_runAddresses.at(index);
    const auto result = m_probe->results().value(index);
    m_measured.insert(address, {result, m_clock()});
    m_figures.insert(address, figureText(result));
    emit figuresChanged();
}

} // namespace korvel
