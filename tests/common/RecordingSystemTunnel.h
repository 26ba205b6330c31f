#pragma once

// A stand-in for the whole-system mode's privileged side: records each call as the helper's
// protocol line ("up socks=… redirect=… lookup=… dns=… bypass=… killswitch=…", "down", "release" for a closed input,
// "cleanup"), can be made to
// refuse the next call, and can end unasked as a killed helper would.
//
//   RecordingSystemTunnel tunnel;
//   tunnel.failNext(u"permission to change the network settings was not given"_s);
//   ... the code under test calls up() ...
//   QCOMPARE(tunnel.calls().size(), 1);  // "up socks=10807 redirect=… lookup=… dns=… …"
//   tunnel.endUnasked(u"the system helper ended (exit code 9)"_s);

#include <korvel/tunnel/system/SystemTunnel.h>

#include <QString>
#include <QStringList>

#include <optional>

namespace korvel::testing {

class RecordingSystemTunnel : public korvel::tunnel::SystemTunnel
{
public:
    explicit RecordingSystemTunnel(bool supported = true) : m_supported(supported) {}

    [[nodiscard]] bool isSupported() const override { return m_supported; }
    [[nodiscard]] bool isUp() const override { return m_up; }

    QCoro::Task<> up(korvel::tunnel::SystemTunnelRequest request) override
    {
        m_calls << QString::fromLatin1(request.upCommand());
        m_lastRequest = request;
        throwIfAsked();
        m_up = true;
        co_return;
    }

    QCoro::Task<> down() override
    {
        m_calls << QStringLiteral("down");
        m_up = false;
        throwIfAsked();
        co_return;
    }

    QCoro::Task<> release() override
    {
        m_calls << QStringLiteral("release");
        m_up = false;
        throwIfAsked();
        co_return;
    }

    QCoro::Task<> cleanUpLeftovers() override
    {
        m_calls << QStringLiteral("cleanup");
        throwIfAsked();
        co_return;
    }

    // The next call throws SystemTunnelError with this message and reason (an up() then leaves it down).
    void failNext(const QString &message,
                  korvel::tunnel::SystemTunnelError::Reason reason = korvel::tunnel::SystemTunnelError::Reason::failed)
    {
        m_failure = message;
        m_failureReason = reason;
    }
    // As when the helper is killed: no longer up, and the signal fires.
    void endUnasked(const QString &reason)
    {
        m_up = false;
        emit endedUnasked(reason);
    }

    [[nodiscard]] const QStringList &calls() const { return m_calls; }
    [[nodiscard]] const std::optional<korvel::tunnel::SystemTunnelRequest> &lastRequest() const
    {
        return m_lastRequest;
    }
    void clearCalls() { m_calls.clear(); }

private:
    void throwIfAsked()
    {
        if (!m_failure)
            return;
        const QString message = *std::exchange(m_failure, std::nullopt);
        m_up = false;
        throw korvel::tunnel::SystemTunnelError(message, m_failureReason);
    }

    bool m_supported;
    bool m_up = false;
    QStringList m_calls;
    std::optional<QString> m_failure;
    korvel::tunnel::SystemTunnelError::Reason m_failureReason = korvel::tunnel::SystemTunnelError::Reason::failed;
    std::optional<korvel::tunnel::SystemTunnelRequest> m_lastRequest;
};

} // namespace korvel::testing
