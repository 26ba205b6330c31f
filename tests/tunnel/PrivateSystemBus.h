#pragma once

// A system bus of the test's own (a dbus-daemon on a socket in a temporary folder, never the
// machine's) and a stand-in logind on it that sends PrepareForSleep as logind does around a sleep.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

namespace korvel::testing {

class PrivateSystemBus
{
public:
    PrivateSystemBus() = default;
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;
    ~PrivateSystemBus()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(5000)) {
                m_daemon.kill();
                m_daemon.waitForFinished(5000);
            }
        }
    }

    // Starts the daemon and waits (bounded) for its address.
    bool start(QString *error)
    {
        if (!m_folder.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        QFile config(m_folder.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly)) {
            *error = QStringLiteral("the bus configuration could not be written");
            return false;
        }
        const QByteArray socket = m_folder.filePath(QStringLiteral("system_bus_socket")).toUtf8();
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <listen>unix:path=" + socket + "</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n");
        config.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                        QStringLiteral("--nosyslog"), QStringLiteral("--print-address")});
        if (!m_daemon.waitForStarted(5000)) {
            *error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
            return false;
        }
        if (!QTest::qWaitFor([this] { return m_daemon.canReadLine() || m_daemon.state() == QProcess::NotRunning; }, 10000)
            || !m_daemon.canReadLine()) {
            *error = QStringLiteral("dbus-daemon gave no address: ") + QString::fromLocal8Bit(m_daemon.readAllStandardError());
            return false;
        }
        m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
        return !m_address.isEmpty();
    }

    [[nodiscard]] QString address() const { return m_address; }

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
};

// logind as far as the client sees it: the name org.freedesktop.login1 and its PrepareForSleep.
class StandInLogind
{
public:
    explicit StandInLogind(const QString &address)
        : m_name(QStringLiteral("stand-in logind %1").arg(s_count++))
        , m_bus(QDBusConnection::connectToBus(address, m_name))
    {
    }
    StandInLogind(const StandInLogind &) = delete;
    StandInLogind &operator=(const StandInLogind &) = delete;
    ~StandInLogind() { QDBusConnection::disconnectFromBus(m_name); }

    [[nodiscard]] bool isConnected() const { return m_bus.isConnected(); }
    // Takes logind's name; false when the bus refused it.
    bool appear() { return m_bus.registerService(QStringLiteral("org.freedesktop.login1")); }
    bool prepareForSleep(bool start)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << start;
        return m_bus.send(signal);
    }

private:
    static inline std::atomic_int s_count = 0;
    QString m_name;
    QDBusConnection m_bus;
};

} // namespace korvel::testing
