#pragma once

#include "../async_gate.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korvel::tunnel {

// A SOCKS proxy address as the system settings hold it.
struct ProxyEndpoint
{
    QString host;
    quint16 port = 0;
    friend bool operator==(const ProxyEndpoint &, const ProxyEndpoint &) = default;
};

// The system's proxy settings, switched on towards the core's local SOCKS listener and off again.
// Calls are serialised: a call that arrives while another runs waits for it to finish.
class SystemProxy
{
public:
    virtual ~SystemProxy() = default;

    // What a switch-on is about to replace, handed to the caller before the first change so that it
    // can be kept where an unclean end leaves it (the recovery marker).
    using ReplacedKeeper = std::function<void(const QJsonObject &replaced)>;

    // Points the system proxy at host:port. Throws SystemProxyError when a command cannot run or fails.
    // Backends that put the user's own settings back on switch-off hand them to `keep` first.
    QCoro::Task<> switchOn(QString host, quint16 port, ReplacedKeeper keep = {});
    // Switches the system proxy off. Runs every command even when one fails, then throws the first failure.
    QCoro::Task<> switchOff();
    // The SOCKS proxy the system uses now, nullopt when the system proxy is off or not SOCKS.
    // Throws SystemProxyError when the settings cannot be read.
    QCoro::Task<std::optional<ProxyEndpoint>> currentSocksProxy();
    // What an earlier run's switch-on replaced, as it handed it to its keeper: the next switch-off
    // puts it back (the recovery after an unclean end). Backends that restore nothing ignore it.
    virtual void adoptReplaced(const QJsonObject &replaced) { Q_UNUSED(replaced); }

protected:
    virtual QCoro::Task<> applyOn(QString host, quint16 port) = 0;
    virtual QCoro::Task<> applyOff() = 0;
    // Backends that can read the settings back override this; the default cannot.
    virtual QCoro::Task<std::optional<ProxyEndpoint>> readCurrent();
    // For applyOn(): hands what it is about to replace to the caller's keeper, if any.
    void keepReplaced(const QJsonObject &replaced) const;

    // Runs a program found on PATH with its arguments (no shell) and waits for it to end.
    // Throws SystemProxyError when it cannot start, times out or exits with a non-zero status.
    static QCoro::Task<> runCommand(QString program, QStringList arguments);
    // The same, answering what the program wrote to its standard output.
    static QCoro::Task<QString> commandOutput(QString program, QStringList arguments);

private:
    AsyncGate m_gate;
    ReplacedKeeper m_keepReplaced;
};

// The backend of the platform this build targets.
[[nodiscard]] std::unique_ptr<SystemProxy> createSystemProxy();

} // namespace korvel::tunnel
