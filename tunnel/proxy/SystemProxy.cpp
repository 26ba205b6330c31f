#include "korvel/tunnel/proxy/SystemProxy.h"

#include "korvel/tunnel/errors.h"

#include "../wait_until.h"

#include <QProcess>

#include <exception>
#include <QStandardPaths>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace korvel::tunnel {

namespace {
// A settings tool that hangs must not hang a disconnect.
constexpr auto kCommandTimeout = 15s;
} // namespace

QCoro::Task<> SystemProxy::switchOn(QString host, quint16 port, ReplacedKeeper keep)
{
    const auto lock = co_await m_gate.acquire();
    m_keepReplaced = std::move(keep);
    std::exception_ptr failure;
    try {
        co_await applyOn(std::move(host), port);
    } catch (...) {
        failure = std::current_exception();
    }
    m_keepReplaced = nullptr;
    if (failure)
        std::rethrow_exception(failure);
}

void SystemProxy::keepReplaced(const QJsonObject &replaced) const
{
    if (m_keepReplaced)
        m_keepReplaced(replaced);
}

QCoro::Task<> SystemProxy::switchOff()
{
    const auto lock = co_await m_gate.acquire();
    co_await applyOff();
}

QCoro::Task<std::optional<ProxyEndpoint>> SystemProxy::currentSocksProxy()
{
    const auto lock = co_await m_gate.acquire();
    std::optional<ProxyEndpoint> current = co_await readCurrent();
    co_return current;
}

QCoro::Task<std::optional<ProxyEndpoint>> SystemProxy::readCurrent()
{
    throw SystemProxyError(u"this proxy backend cannot read the current settings"_s);
    co_return std::nullopt;
}

QCoro::Task<> SystemProxy::runCommand(QString program, QStringList arguments)
{
    co_await commandOutput(std::move(program), std::move(arguments));
}

QCoro::Task<QString> SystemProxy::commandOutput(QString program, QStringList arguments)
{
    const QString what = arguments.isEmpty() ? program : program + u' ' + arguments.first();
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        throw SystemProxyError(u"%1 failed: the program is not on PATH"_s.arg(what));

    QProcess process;
    // Messages on standard error are not part of the answer.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(path, arguments);
    const auto ended = [&process] { return process.state() == QProcess::NotRunning; };
    const auto launched = [&process] { return process.state() != QProcess::Starting; };
    co_await waitUntil(launched, kCommandTimeout);
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart)
        throw SystemProxyError(u"%1 failed to start: %2"_s.arg(what, process.errorString()));
    if (!co_await waitUntil(ended, kCommandTimeout, 2ms)) {
        process.kill();
        co_await waitUntil(ended, kCommandTimeout);
        throw SystemProxyError(u"%1 did not finish in time"_s.arg(what));
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw SystemProxyError(u"%1 failed with exit code %2"_s.arg(what).arg(process.exitCode()));
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    co_return output;
}

} // namespace korvel::tunnel
