#pragma once

#include "core_log_filter.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <chrono>
#include <functional>

namespace korvel::tunnel {

// Where a client reaches a listener bound to this address (the loopback one for "any").
[[nodiscard]] QHostAddress reachableAddress(const QString &listen);

// The core's child process: started, watched until it listens, stopped, and its output forwarded
// line by line. It owns only the process it started and never looks for others.
class CoreProcess : public QObject
{
    Q_OBJECT
public:
    using LineListener = std::function<void(const QString &line)>;

    explicit CoreProcess(LineListener lines, QObject *parent = nullptr);
    // Kills and reaps a core still running; its last signals are not reported.
    ~CoreProcess() override;

    // A process was started and has not been stopped or forgotten since (it may have ended).
    [[nodiscard]] bool exists() const { return m_process != nullptr; }
    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] qint64 pid() const; // 0 when none runs

    // Starts the program and waits (in fine steps) until it runs. Throws TunnelError when it cannot
    // be started.
    QCoro::Task<> launch(QString program, QStringList arguments);
    // Until the port accepts a connection. Throws TunnelError when the core ends first or the bound
    // passes.
    QCoro::Task<> waitUntilListening(QString listen, quint16 port, std::chrono::milliseconds bound);
    // Asks the core to end, kills it after the first bound, waits for it, forwards its last output
    // and forgets it. Harmless when none exists.
    QCoro::Task<> stop(std::chrono::milliseconds terminateBound, std::chrono::milliseconds killBound);
    // The core has ended by itself: its last output is forwarded and it is forgotten.
    void forgetEnded();

signals:
    // The process ended (by itself, or during a start); the owner decides what that means.
    void finished(int exitCode);

private:
    void onOutput(QProcess::ProcessChannel channel);
    void forward(const QString &text);
    // What the core wrote last, once it has ended: its unfinished lines too.
    void flushOutput();
    void release();

    LineListener m_lines;
    QProcess *m_process = nullptr;
    // What one of the core's output streams carries over from chunk to chunk: a character split
    // across two chunks, and a line whose end has not come yet.
    struct OutputStream
    {
        QStringDecoder decoder{QStringDecoder::Utf8};
        CoreLogFilter filter;
        void reset()
        {
            decoder.resetState();
            filter.reset();
        }
    };
    OutputStream m_stdout;
    OutputStream m_stderr;
};

} // namespace korvel::tunnel
