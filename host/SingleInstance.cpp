#include "SingleInstance.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

const QByteArray kActivate = "activate\n";

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent)
    , m_folder(std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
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
    if (m_lockFd >= 0)
        return true;
    if (m_folder.isEmpty()) {
        // Without a per-user runtime folder there is no place only this user can lock.
        qWarning("No runtime folder; starting without the single-instance guard.");
        return true;
    }
    QDir().mkpath(m_folder);
    // Not inherited by the core and the other programs this client starts: they must not keep the
    // lock after the client has gone.
    const int fd = ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // No usable runtime folder: running without the guard beats not running at all.
        qWarning("The single-instance lock cannot be created; starting without it.");
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool heldByAnother = errno == EWOULDBLOCK;
        ::close(fd);
        if (!heldByAnother) {
            qWarning("The single-instance lock cannot be taken; starting without it.");
            return true;
        }
        askRunningInstance(timeout);
        return false;
    }
    m_lockFd = fd;
    return true;
}

void SingleInstance::listen()
{
    if (m_lockFd < 0 || m_server)
        return;
    // A socket file left by a killed client would make listen() fail.
    QLocalServer::removeServer(socketPath());
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (!m_server->listen(socketPath()))
        qWarning("The single-instance socket cannot listen; later launches cannot bring this window forward.");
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
