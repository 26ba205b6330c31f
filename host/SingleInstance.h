#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace korvel::host {

// How long the running client listens to a connection that has not sent its line.
inline constexpr std::chrono::milliseconds kIdleConnectionTimeout{2000};

// One running client per user: two clients would fight over the core's port and the system proxy.
// The first launch holds a lock on a file and listens on a local socket, both in the user's runtime
// folder; a later launch asks it to come to the front and ends. The lock is the system's (flock):
// it goes with the process that held it, so a killed client's file blocks no later start.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // folder: where the lock and the socket live (the user's runtime folder unless a test names one).
    explicit SingleInstance(QString folder = defaultFolder(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the running client. False when another one runs: it has been
    // asked (bounded by timeout) to show its window, and this process should end.
    bool claim(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // The running client starts answering later launches (after its first frame: listening is not
    // needed to keep a second client out, the lock does that). Does nothing unless claim() took the
    // lock; once is enough.
    void listen();

    [[nodiscard]] QString lockPath() const;
    [[nodiscard]] QString socketPath() const;
    // The user's runtime folder (owner-only), e.g. $XDG_RUNTIME_DIR.
    [[nodiscard]] static QString defaultFolder();

signals:
    // A later launch asked the running client to come to the front.
    void activationRequested();

private:
    void onNewConnection();
    bool askRunningInstance(std::chrono::milliseconds timeout);

    QString m_folder;
    int m_lockFd = -1;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace korvel::host
