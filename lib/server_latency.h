#pragma once

#include "korvel/tunnel/latency_probe.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <optional>

namespace korvel {

// How fast each server of the list answers from here, as the picker shows it. Measured when a list
// arrives and again when the picker opens on figures older than a minute. A figure never changes
// the selection.
class ServerLatency : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the connection page")
    // "url_address" -> "NN мс" or "нет ответа"; a server being measured has no entry yet.
    Q_PROPERTY(QVariantMap figures READ figures NOTIFY figuresChanged)
    Q_PROPERTY(bool measuring READ isMeasuring NOTIFY figuresChanged)
public:
    static constexpr std::chrono::seconds freshFor{60};

    explicit ServerLatency(QObject *parent = nullptr);

    // The probe's connect step and clock (tests put in their own before anything is measured).
    void setProbe(tunnel::LatencyProbe::Connect connect, tunnel::LatencyProbe::Clock clock);

    [[nodiscard]] QVariantMap figures() const { return m_figures; }
    [[nodiscard]] bool isMeasuring() const { return m_probe && m_probe->isRunning(); }
    // Figure text for one server; empty while it has none.
    [[nodiscard]] QString figureFor(const QString &address) const { return m_figures.value(address).toString(); }
    [[nodiscard]] static QString figureText(const tunnel::LatencyProbe::Result &result);
    // Whether every listed server has a figure younger than a minute.
    [[nodiscard]] bool isFresh(const QStringList &addresses) const;

    // Measures the servers (their addresses under the access link); a run still going is replaced.
    void measure(const QString &accessLink, const QStringList &addresses);
    // Measures only when the figures are older than a minute (or missing) and none is under way.
    void measureIfStale(const QString &accessLink, const QStringList &addresses);
    // Fresh figures for the servers: measured first unless all are younger than a minute. Bounded by
    // the probe's own bound per server.
    QCoro::Task<> ensureFresh(QString accessLink, QStringList addresses);
    // The listed address that answered fastest; nullopt when none answered. Ties keep list order.
    [[nodiscard]] std::optional<QString> fastest(const QStringList &addresses) const;

signals:
    void figuresChanged();

private:
    struct Measured
    {
        tunnel::LatencyProbe::Result result;
        std::chrono::steady_clock::time_point at;
    };

    void onResult(int index);

    tunnel::LatencyProbe::Connect m_connect = tunnel::LatencyProbe::tlsConnect();
    tunnel::LatencyProbe::Clock m_clock = tunnel::LatencyProbe::steadyClock();
    QPointer<tunnel::LatencyProbe> m_probe;
    QStringList m_runAddresses;
    QHash<QString, Measured> m_measured;
    QVariantMap m_figures;
};

} // namespace korvel
