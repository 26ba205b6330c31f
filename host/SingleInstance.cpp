#include "SingleInstance.h"

#include <QDir>
#include <QEventLoop>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

const QByteArray kActivate = "activate\n";

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent)
    , m_folder(std::move(folder))
    , m_lock(QDir(m_folder).filePath(u"korvel_vpn.lock"_s))
{
    // Only a lock whose process is gone is stale; a client running for days keeps its lock.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::lockPath() const
{
    return QDir(m_folder).filePath(u"korvel_vpn.lock"_s);
}

QString SingleInstance::socketPath() const
{
    return QDir(m_folder).filePath(u"korvel_vpn.socket"_s);
}

bool SingleInstance::claim(std::chrono::milliseconds timeout)
{
    if (m_server)
        return true;
    if (m_folder.isEmpty()) {
        // Without a per-user runtime folder there is no place only this user can lock.
        qWarning("No runtime folder; starting without the single-instance guard.");
        return true;
    }
    QDir().mkpath(m_folder);
    // tryLock removes a stale lock (its process no longer runs) and takes it.
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() != QLockFile::LockFailedError) {
            // No usable runtime folder: running without the guard beats not running at all.
            qWarning("The single-instance lock cannot be created; starting without it.");
            return true;
        }
        askRunningInstance(timeout);
        return false;
    }

    // A socket file left by a killed client would make listen() fail.
    QLocalServer::removeServer(socketPath());
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (!m_server->listen(socketPath()))
        qWarning("The single-instance socket cannot listen; later launches cannot bring this window forward.");
    return true;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A later launch writes its line at once; a connection that says nothing must not hold on.
        QTimer::singleShot(kIdleConnectionTimeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A line of text at most; anything else is not one of ours.
            if (socket->canReadLine() || socket->bytesAvailable() > kActivate.size()) {
                const QByteArray line = socket->readLine(kActivate.size() + 1);
                socket->disconnectFromServer();
                if (line == kActivate)
                    emit activationRequested();
            }
        });
    }
}

bool SingleInstance::askRunningInstance(std::chrono::milliseconds timeout)
{
    // Runs before the application's event loop: a local loop, bounded by the timer.
    QLocalSocket socket;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool delivered = false;
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&socket, &QLocalSocket::connected, &loop, [&socket] { socket.write(kActivate); });
    connect(&socket, &QLocalSocket::bytesWritten, &loop, [&] {
        if (socket.bytesToWrite() == 0) {
            delivered = true;
            loop.quit();
        }
    });
    connect(&socket, &QLocalSocket::errorOccurred, &loop, &QEventLoop::quit);
    timer.start(timeout);
    socket.connectToServer(socketPath());
    if (socket.state() != QLocalSocket::UnconnectedState)
        loop.exec();
    socket.abort();
    return delivered;
}

} // namespace korvel::host
