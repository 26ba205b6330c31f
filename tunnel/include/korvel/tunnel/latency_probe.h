#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korvel::tunnel {

// Where the core would connect for a server: the address, the link's port and the TLS server name,
// exactly as the core configuration is built. Nothing of the user (id, key) is in it.
struct ProbeEndpoint
{
    QString host;
    quint16 port = 0;
    QString serverName;
    bool operator==(const ProbeEndpoint &) const = default;
};

// The endpoint for `serverAddress` under `accessLink`; nullopt when no configuration can be built.
[[nodiscard]] std::optional<ProbeEndpoint> coreEndpoint(const QString &accessLink, const QString &serverAddress);

// Measures how fast servers answer from here: a TCP connect plus the TLS handshake to each endpoint,
// a few at a time, each within a bound. Nothing is sent beyond the handshake.
class LatencyProbe : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Starts one attempt and calls `done` once: true when the handshake completed, false when it
    // failed. Destroying the returned object abandons the attempt; `done` is not called after that.
    using Connect = std::function<std::unique_ptr<QObject>(const ProbeEndpoint &, std::function<void(bool)> done)>;
    using Result = std::optional<std::chrono::milliseconds>; // nullopt: no answer

    static constexpr int maxConcurrent = 8;
    static constexpr std::chrono::milliseconds defaultBound{3000};

    // The real attempt: TLS over TCP, directly (never through a proxy), the certificate not checked
    // (as the core does not), closed without a byte once the handshake is done.
    [[nodiscard]] static Connect tlsConnect();
    [[nodiscard]] static Clock steadyClock();

    explicit LatencyProbe(Connect connect = tlsConnect(), Clock clock = steadyClock(),
                          std::chrono::milliseconds bound = defaultBound, QObject *parent = nullptr);
    ~LatencyProbe() override;

    // Measures every endpoint; a run still going is abandoned. finished() follows, also for an empty list.
    void measure(const QList<ProbeEndpoint> &endpoints);
    [[nodiscard]] bool isRunning() const { return m_running; }
    // One result per endpoint of the last run, in its order (nullopt also while not yet measured).
    [[nodiscard]] QList<Result> results() const { return m_results; }
    // The most attempts that were under way at once in the last run.
    [[nodiscard]] int peakConcurrency() const { return m_peak; }

signals:
    void resultReady(int index);
    void finished();

private:
    struct Attempt;

    void startNext();
    void complete(int index, bool answered);

    Connect m_connect;
    Clock m_clock;
    std::chrono::milliseconds m_bound;
    QList<ProbeEndpoint> m_endpoints;
    QList<Result> m_results;
    std::vector<std::unique_ptr<Attempt>> m_attempts;
    int m_next = 0;
    int m_pending = 0;
    int m_peak = 0;
    quint64 m_run = 0;
    bool m_running = false;
};

} // namespace korvel::tunnel
