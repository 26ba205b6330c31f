/*
 * Runs the core as a child process: starts it, waits for its port to accept connections, passes
 * its output on and ends it. m_process marks the current core, and signals from any other process
 * are ignored. Output goes from the pipes through a UTF-8 decoder and a log filter, one pair for
 * each stream, to the console and the listener. launch does not end an earlier core, so stop or
 * forgetEnded comes before the next launch.
 */
#include "korvel/tunnel/core_process.h"

#include "korvel/tunnel/errors.h"
#include "korvel/tunnel/process/ChildLifetime.h"
#include "wait_until.h"

#include <korvel/engine/Console.h>

#include <QCoroTimer>
#include <QPointer>
#include <QTcpSocket>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace korvel::tunnel {

namespace {
constexpr auto kStartTimeout = 10s;
} // namespace

QHostAddress reachableAddress(const QString &listen)
{
    const QHostAddress address(listen);
    if (address.isNull() || address.isEqual(QHostAddress(QHostAddress::AnyIPv4)) || address.isEqual(QHostAddress(QHostAddress::Any)))
        return QHostAddress(QHostAddress::LocalHost);
    if (address.isEqual(QHostAddress(QHostAddress::AnyIPv6)))
        return QHostAddress(QHostAddress::LocalHostIPv6);
    return address;
}

CoreProcess::CoreProcess(LineListener lines, QObject *parent)
    : QObject(parent)
    , m_lines(std::move(lines))
{
}

CoreProcess::~CoreProcess()
{
    if (m_process) {
        // QProcess kills and reaps the core on destruction; its last signals must not reach us.
        m_process->disconnect(this);
        delete m_process;
    }
}

bool CoreProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

qint64 CoreProcess::pid() const
{
    return m_process ? m_process->processId() : 0;
}

QCoro::Task<> CoreProcess::launch(QString program, QStringList arguments)
{
    auto *process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    endWithThisProcess(*process);
    m_stdout.reset();
    m_stderr.reset();
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        if (process == m_process)
            onOutput(QProcess::StandardOutput);
    });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        if (process == m_process)
            onOutput(QProcess::StandardError);
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode) {
        if (process == m_process)
            emit finished(exitCode);
    });

    // Set before start, because the handlers above compare against it and would drop the first
    // signals otherwise.
    m_process = process;
    process->start();
    // Fine steps: these waits stand between the press and the tunnel.
    const auto launched = [process] { return process->state() != QProcess::Starting; };
    co_await waitUntil(launched, kStartTimeout, 1ms);
    if (process->error() == QProcess::FailedToStart) {
        const QString reason = process->errorString();
        m_process = nullptr;
        process->deleteLater();
        throw TunnelError(u"The core could not be started: %1"_s.arg(reason));
    }
}

QCoro::Task<> CoreProcess::waitUntilListening(QString listen, quint16 port, std::chrono::milliseconds bound)
{
    // The core can be released and deleted during the waits below; the pointer then turns null and
    // the loop ends with exit code -1.
    const QPointer<QProcess> process(m_process);
    const QHostAddress target = reachableAddress(listen);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        if (!process || process->state() == QProcess::NotRunning)
            throw TunnelError(u"The core ended before it opened port %1 (exit code %2)."_s.arg(port).arg(
                process ? process->exitCode() : -1));

        QTcpSocket socket;
        socket.connectToHost(target, port);
        const auto settled = [&socket] {
            return socket.state() == QAbstractSocket::ConnectedState || socket.state() == QAbstractSocket::UnconnectedState;
        };
        co_await waitUntil(settled, 250ms, 1ms);
        const bool accepted = socket.state() == QAbstractSocket::ConnectedState;
        socket.abort();
        if (accepted)
            co_return;

        // Checked after the attempt, so even a zero bound tries once; the last attempt can overrun
        // the bound by about 250 ms.
        if (std::chrono::steady_clock::now() >= deadline)
            throw TunnelError(u"The core did not open port %1 in time."_s.arg(port));
        co_await QCoro::sleepFor(2ms);
    }
}

// Asks the core to end, and kills it if it is still running after terminateBound. m_process stays
// set during both waits, so last output and the finished signal still get through.
QCoro::Task<> CoreProcess::stop(std::chrono::milliseconds terminateBound, std::chrono::milliseconds killBound)
{
    QProcess *process = m_process;
    if (!process)
        co_return;
    if (process->state() != QProcess::NotRunning) {
        const auto ended = [process] { return process->state() == QProcess::NotRunning; };
        process->terminate();
        const bool terminated = co_await waitUntil(ended, terminateBound);
        if (!terminated) {
            process->kill();
            co_await waitUntil(ended, killBound);
        }
    }
    release();
}

// For a core that has already ended: nothing here asks it to end or waits for it.
void CoreProcess::forgetEnded()
{
    if (m_process)
        release();
}

void CoreProcess::release()
{
    QProcess *process = m_process;
    // Must come before m_process is cleared, since onOutput reads from it.
    flushOutput();
    m_process = nullptr;
    process->disconnect(this);
    process->deleteLater();
}

void CoreProcess::onOutput(QProcess::ProcessChannel channel)
{
    const bool isOutput = channel == QProcess::StandardOutput;
    const QByteArray chunk = isOutput ? m_process->readAllStandardOutput() : m_process->readAllStandardError();
    OutputStream &stream = isOutput ? m_stdout : m_stderr;
    const QString text = stream.decoder.decode(chunk);
    // The whole chunk is lost, perhaps with the words that mark an access record. Unless it ended
    // in a newline, the filter also drops what follows up to the next one, so the tail of such a
    // record is not shown.
    if (stream.decoder.hasError()) {
        stream.decoder.resetState();
        stream.filter.dropCurrentLine(chunk.endsWith('\n'));
        qWarning("Core output that is not valid UTF-8 was dropped.");
        return;
    }
    forward(stream.filter.take(text));
}

void CoreProcess::forward(const QString &text)
{
    if (text.isEmpty())
        return;
    const QString line = u"[sing-box] "_s + text;
    consoleLine(line);
    if (m_lines)
        m_lines(line);
}

void CoreProcess::flushOutput()
{
    onOutput(QProcess::StandardOutput);
    onOutput(QProcess::StandardError);
    // After the pipes are read, since their last bytes may complete the line the filter still
    // holds.
    forward(m_stdout.filter.flush());
    forward(m_stderr.filter.flush());
}

} // namespace korvel::tunnel
