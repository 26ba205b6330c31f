#include "korvel/tunnel/linux/HelperSystemTunnel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KORVEL_LEAK_CHECKED
#endif

#include "../wait_until.h"

#include <korvel/system_helper/exit_codes.h>

#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <utility>

#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace korvel::tunnel {

namespace {
// pkexec's own exit codes: the user dismissed the dialog (126), or was not authorized (127).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
constexpr auto kExitBound = 5s;
} // namespace

HelperSystemTunnel::Launch HelperSystemTunnel::defaultLaunch(const QString &helperProgram)
{
    Launch launch;
    launch.helperProgram = helperProgram;
    if (::geteuid() == 0)
        launch.pkexec.clear();
    return launch;
}

HelperSystemTunnel::HelperSystemTunnel(Launch launch, QObject *parent)
    : SystemTunnel(parent), m_launch(std::move(launch))
{
}

HelperSystemTunnel::~HelperSystemTunnel()
{
    // Closing its input is how the helper learns to take everything down; it does so in its own
    // time. Whoever destroys this (the UI thread, at the end) does not wait: the process is left to
    // end by itself and deleted then, and killed only if it outstays the bound while we still run.
    QProcess *process = m_helper.data();
    if (!process)
        return;
    m_stopping = true;
    process->disconnect(this);
    process->setParent(nullptr);
    process->closeWriteChannel();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    QTimer::singleShot(kExitBound, process, [process] { process->kill(); });
#ifdef KORVEL_LEAK_CHECKED
    // A client that quits before its helper has ended leaves this object behind on purpose (the
    // helper ends with the closed pipe): not a leak for the leak checker.
    __lsan_ignore_object(process);
#endif
}

qint64 HelperSystemTunnel::helperPid() const
{
    return m_helper && m_helper->state() == QProcess::Running ? m_helper->processId() : 0;
}

QString HelperSystemTunnel::program() const
{
    return m_launch.pkexec.isEmpty() ? m_launch.helperProgram : m_launch.pkexec;
}

QStringList HelperSystemTunnel::arguments(const QStringList &helperArguments) const
{
    if (m_launch.pkexec.isEmpty())
        return helperArguments;
    return QStringList{m_launch.helperProgram} + helperArguments;
}

SystemTunnelError HelperSystemTunnel::endedError(int exitCode) const
{
    if (!m_launch.pkexec.isEmpty() && (exitCode == kPkexecDismissed || exitCode == kPkexecNotAuthorized))
        return SystemTunnelError(u"permission to change the network settings was not given"_s,
                                 SystemTunnelError::Reason::refused);
    switch (exitCode) {
    case system_helper::kExitCoreGone:
        return SystemTunnelError(u"the tunnel's core stopped answering"_s);
    case system_helper::kExitRulesRemain:
        return SystemTunnelError(u"the system helper could not remove its rules: the block is not lifted"_s,
                                 SystemTunnelError::Reason::rulesRemain);
    case system_helper::kExitChildStopped:
        return SystemTunnelError(u"the system helper's look-up relay, UDP relay or IPv6 forwarder stopped"_s);
    case system_helper::kExitRulesLost:
        return SystemTunnelError(u"the whole-system rules were removed and could not be put back"_s);
    default:
        break;
    }
    return SystemTunnelError(u"the system helper ended (exit code %1)"_s.arg(exitCode));
}

QCoro::Task<> HelperSystemTunnel::startHelper()
{
    if (isHelperRunning())
        co_return;
    if (m_helper)
        m_helper->deleteLater();
    if (!m_launch.pkexec.isEmpty() && QStandardPaths::findExecutable(m_launch.pkexec).isEmpty())
        throw SystemTunnelError(u"pkexec is not installed: install polkit's pkexec to use this mode"_s,
                                SystemTunnelError::Reason::unavailable);

    auto *process = new QProcess(this);
    m_helper = process;
    m_answeredOnce = false;
    // Its diagnostics (plain English, no user data) join the client's own.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process, &QProcess::finished, this,
            [this, process](int exitCode, QProcess::ExitStatus) { onHelperFinished(process, exitCode); });
    connect(process, &QProcess::readyReadStandardOutput, this, &HelperSystemTunnel::takeNotices);
    process->start(program(), arguments({}));
    // Fine steps: the switch-on waits for these.
    const auto launched = [process] { return process->state() != QProcess::Starting; };
    co_await waitUntil(launched, m_launch.answer, 1ms);
    // One that started and ended at once (pkexec refusing) is told by its exit code, in exchange().
    if (process->error() == QProcess::FailedToStart)
        throw SystemTunnelError(u"the system helper could not be started: %1"_s.arg(process->errorString()));
}

bool HelperSystemTunnel::isInstalled() const
{
    return QFileInfo(m_launch.helperProgram).isExecutable();
}

bool HelperSystemTunnel::needsConsent() const
{
    return !m_launch.pkexec.isEmpty() && !(isHelperRunning() && m_answeredOnce);
}

bool HelperSystemTunnel::isHelperRunning() const
{
    return m_helper && m_helper->state() != QProcess::NotRunning;
}

std::chrono::milliseconds HelperSystemTunnel::answerBound() const
{
    // The first answer of a helper waits for the user at the consent dialog.
    return m_answeredOnce ? m_launch.answer : m_launch.consent;
}

bool HelperSystemTunnel::takeNotice(const QByteArray &line)
{
    if (!line.startsWith("dropped "))
        return false;
    // The helper took its interception down by itself (the block stays) and waits for a request.
    const int exitCode = line.mid(8).toInt();
    const bool wasUp = std::exchange(m_up, false);
    if (wasUp) {
        // Queued: whoever hears it may ask for the next request, after the one under way.
        const QString reason = endedError(exitCode).message();
        QMetaObject::invokeMethod(this, [this, reason] { emit endedUnasked(reason); }, Qt::QueuedConnection);
    }
    return true;
}

void HelperSystemTunnel::takeNotices()
{
    QProcess *process = m_helper.data();
    if (!process || m_exchanging)
        return;
    while (process->canReadLine()) {
        const QByteArray line = process->readLine().trimmed();
        if (!takeNotice(line))
            qWarning("system helper: an answer nobody asked for was ignored");
    }
}

QCoro::Task<QByteArray> HelperSystemTunnel::exchange(QByteArray line, std::chrono::milliseconds bound,
                                                     QByteArrayList ahead)
{
    // Only the gate's holder deletes the helper's process, so it outlives this exchange. (Plain
    // pointers in the waits: GCC 12 destroys some captured temporaries of a co_await twice.)
    QProcess *process = m_helper.data();
    if (!process)
        throw SystemTunnelError(u"the system helper is not running"_s);
    if (process->state() == QProcess::NotRunning && !process->canReadLine())
        throw endedError(process->exitCode());
    m_exchanging = true;
    const auto exchanged = qScopeGuard([this] {
        m_exchanging = false;
        // A notice that came after the answer is heard once this exchange is over.
        QMetaObject::invokeMethod(this, &HelperSystemTunnel::takeNotices, Qt::QueuedConnection);
    });
    // Written at once: each line's answer is awaited together, not one round trip after another.
    process->write((ahead + QByteArrayList{line}).join('\n') + '\n');
    qsizetype answersAhead = ahead.size();
    QByteArray refusedAhead;
    const auto done = [process] { return process->canReadLine() || process->state() == QProcess::NotRunning; };
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Fine steps while a prompt answer is likely; coarser ones while the user considers the consent.
        const auto soon = std::clamp<std::chrono::milliseconds>(left, 0ms, 500ms);
        bool answered = co_await waitUntil(done, soon, 1ms);
        if (!answered) {
            const auto rest = left - soon;
            answered = co_await waitUntil(done, rest);
        }
        if (process->canReadLine()) {
            const QByteArray reply = process->readLine().trimmed();
            if (takeNotice(reply))
                continue;
            m_answeredOnce = true;
            if (answersAhead > 0) {
                --answersAhead;
                if (refusedAhead.isEmpty() && reply != "ok")
                    refusedAhead = reply;
                continue;
            }
            co_return refusedAhead.isEmpty() ? reply : refusedAhead;
        }
        if (process->state() == QProcess::NotRunning)
            throw endedError(process->exitCode());
        throw SystemTunnelError(u"the system helper did not answer in time"_s);
    }
}

QCoro::Task<> HelperSystemTunnel::up(SystemTunnelRequest request)
{
    const auto lock = co_await m_gate.acquire();
    co_await startHelper();
    QByteArray reply;
    std::exception_ptr failure;
    try {
        // The lists go ahead of the up, in lines of their own; the helper refuses an up after a list
        // it refused, and the first refusal is the one told.
        const QByteArrayList lists = request.listCommands();
        const QByteArray command = request.upCommand();
        reply = co_await exchange(command, answerBound(), lists);
    } catch (const SystemTunnelError &) {
        failure = std::current_exception();
    }
    // A helper that ended (a refused consent, a fault of its own) or stays silent goes; the next
    // switch-on starts another, and asks again. A kill switch's block from an earlier drop stays
    // (closing its input is no "down").
    if (failure) {
        m_up = false;
        co_await stopHelper();
        std::rethrow_exception(failure);
    }
    if (reply == "ok") {
        m_up = true;
        co_return;
    }
    // The helper put back what was there before this request and waits for the next one.
    m_up = false;
    if (reply.startsWith("error "))
        throw SystemTunnelError(u"the system helper refused: %1"_s.arg(QString::fromLatin1(reply.mid(6))));
    throw SystemTunnelError(u"the system helper gave an unreadable answer"_s);
}

QCoro::Task<QByteArray> HelperSystemTunnel::ask(QByteArray line)
{
    // A helper that does not answer is ended: its closed input takes its interception down.
    QByteArray reply;
    try {
        reply = co_await exchange(line, answerBound());
    } catch (const SystemTunnelError &error) {
        qWarning("system helper: %s", error.what());
    }
    if (reply.isEmpty())
        co_await stopHelper();
    co_return reply;
}

QCoro::Task<> HelperSystemTunnel::down()
{
    const auto lock = co_await m_gate.acquire();
    m_up = false;
    if (!isHelperRunning())
        co_return;
    // The helper stays, idle, for the next switch-on.
    const QByteArray command("down");
    const QByteArray reply = co_await ask(command);
    if (!reply.isEmpty() && reply != "ok") {
        qWarning("system helper: down answered %s", reply.constData());
        throw endedError(system_helper::kExitRulesRemain);
    }
}

QCoro::Task<> HelperSystemTunnel::release()
{
    const auto lock = co_await m_gate.acquire();
    m_up = false;
    if (!isHelperRunning())
        co_return;
    const QByteArray command("release");
    const QByteArray reply = co_await ask(command);
    if (!reply.isEmpty() && reply != "ok")
        qWarning("system helper: release answered %s", reply.constData());
}

QCoro::Task<> HelperSystemTunnel::stopHelper()
{
    QProcess *process = m_helper.data();
    if (!process)
        co_return;
    m_stopping = true;
    process->closeWriteChannel();
    const auto ended = [process] { return process->state() == QProcess::NotRunning; };
    if (!co_await waitUntil(ended, kExitBound)) {
        process->kill();
        co_await waitUntil(ended, kExitBound);
    }
    m_helper = nullptr;
    process->deleteLater();
    m_stopping = false;
}

QCoro::Task<> HelperSystemTunnel::cleanUpLeftovers()
{
    const auto lock = co_await m_gate.acquire();
    // Through the helper of this run (started now if none runs, and kept for the switch-ons to
    // come): its "down" removes what an earlier run or a drop left, the block included.
    co_await startHelper();
    QByteArray reply;
    std::exception_ptr failure;
    try {
        const QByteArray command("down");
        reply = co_await exchange(command, answerBound());
    } catch (const SystemTunnelError &) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await stopHelper();
        std::rethrow_exception(failure);
    }
    if (reply != "ok") {
        qWarning("system helper: the clean-up answered %s", reply.constData());
        throw endedError(system_helper::kExitRulesRemain);
    }
}

void HelperSystemTunnel::onHelperFinished(QProcess *process, int exitCode)
{
    if (process != m_helper || m_stopping)
        return;
    // Its last words, a "dropped" among them, before its end.
    takeNotices();
    const bool wasUp = std::exchange(m_up, false);
    if (wasUp)
        emit endedUnasked(endedError(exitCode).message());
}

} // namespace korvel::tunnel
