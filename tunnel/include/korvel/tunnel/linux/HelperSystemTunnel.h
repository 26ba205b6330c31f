#pragma once

#include "../async_gate.h"
#include "../system/SystemTunnel.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QPointer>
#include <QProcess>

#include <chrono>

namespace korvel::tunnel {

// Linux: the privileged helper, started through pkexec (the desktop's polkit agent asks for
// consent) or directly when the client already runs as root. One helper serves the client's whole
// run: "Откл" leaves it idle, the next switch-on and the clean-ups use it, so the user consents
// once. It lives as long as its standard input stays open, so it takes everything down when this
// process dies in any way; one that ended by itself is started anew (and asks again) at the next
// request.
class HelperSystemTunnel : public SystemTunnel
{
    Q_OBJECT
public:
    struct Launch
    {
        QString helperProgram;
        // The polkit front end, found on PATH; empty runs the helper directly.
        QString pkexec = QStringLiteral("pkexec");
        // Bounds: the first answer waits for the user at the consent dialog.
        std::chrono::milliseconds consent{std::chrono::minutes(5)};
        std::chrono::milliseconds answer{std::chrono::seconds(30)};
    };

    // The launch for this process: pkexec unless it runs as root.
    [[nodiscard]] static Launch defaultLaunch(const QString &helperProgram);

    explicit HelperSystemTunnel(Launch launch, QObject *parent = nullptr);
    ~HelperSystemTunnel() override;

    [[nodiscard]] bool isSupported() const override { return true; }
    [[nodiscard]] bool isInstalled() const override;
    QCoro::Task<> up(SystemTunnelRequest request) override;
    QCoro::Task<> down() override;
    QCoro::Task<> release() override;
    QCoro::Task<> cleanUpLeftovers() override;
    [[nodiscard]] bool isUp() const override { return m_up; }
    [[nodiscard]] bool needsConsent() const override;
    // The helper's process id while it runs (pkexec's when it goes through pkexec), else 0.
    [[nodiscard]] qint64 helperPid() const;

private:
    [[nodiscard]] QString program() const;
    [[nodiscard]] QStringList arguments(const QStringList &helperArguments) const;
    // Starts the helper unless one runs: the one consent of this run.
    QCoro::Task<> startHelper();
    [[nodiscard]] bool isHelperRunning() const;
    [[nodiscard]] std::chrono::milliseconds answerBound() const;
    // Sends one line and answers the helper's reply line; throws when it ends or stays silent.
    // Lines in `ahead` go first, written with it; the answer is the first of theirs that is not
    // "ok", or else the line's own.
    QCoro::Task<QByteArray> exchange(QByteArray line, std::chrono::milliseconds bound, QByteArrayList ahead = {});
    // exchange() for a running helper's "down" or "release": empty when it gave no answer (it is
    // ended then).
    QCoro::Task<QByteArray> ask(QByteArray line);
    // Ends the helper by closing its input (it takes its interception down; a block stays).
    QCoro::Task<> stopHelper();
    // A line the helper says unasked ("dropped <exit code>"): true when `line` is one.
    bool takeNotice(const QByteArray &line);
    void takeNotices();
    [[nodiscard]] SystemTunnelError endedError(int exitCode) const;
    void onHelperFinished(QProcess *process, int exitCode);

    Launch m_launch;
    QPointer<QProcess> m_helper;
    bool m_answeredOnce = false;
    bool m_up = false;
    bool m_stopping = false;
    bool m_exchanging = false;
    AsyncGate m_gate;
};

} // namespace korvel::tunnel
