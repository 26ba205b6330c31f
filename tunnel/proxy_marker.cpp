#include "korvel/tunnel/proxy_marker.h"

#include <korvel/engine/Console.h>
#include <korvel/engine/PrivateFiles.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <exception>

#include <sys/types.h>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

const QString kRecoveryPrefix = u"Recovery after an unclean end: "_s;
// Anything larger is not a marker of ours.
constexpr qint64 kMaxMarkerBytes = 16 * 1024;

} // namespace

ProxyMarker::ProxyMarker(QString supportFolder)
    : m_path(QDir(supportFolder).filePath(QString::fromLatin1(fileName)))
{
}

bool ProxyMarker::write(const ProxyMarkerRecord &record) const
{
    QJsonObject object{{u"host"_s, record.host},
                       {u"port"_s, int(record.port)},
                       {u"pid"_s, double(record.corePid)},
                       {u"config"_s, record.configPath},
                       {u"mode"_s, record.wholeSystem ? u"wholeSystem"_s : u"systemProxy"_s}};
    if (!record.replaced.isEmpty())
        object.insert(u"replaced"_s, record.replaced);
    if (record.killSwitch)
        object.insert(u"killSwitch"_s, true);
    if (!record.bootId.isEmpty())
        object.insert(u"boot"_s, record.bootId);
    return writePrivateFile(m_path, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool ProxyMarker::keepReplaced(const QJsonObject &replaced) const
{
    std::optional<ProxyMarkerRecord> record = read();
    if (!record)
        return false;
    record->replaced = replaced;
    return write(*record);
}

std::optional<ProxyMarkerRecord> ProxyMarker::read() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxMarkerBytes)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kMaxMarkerBytes));
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const int port = object.value(u"port"_s).toInt(-1);
    const double pid = object.value(u"pid"_s).toDouble(-1);
    if (!object.value(u"host"_s).isString() || port <= 0 || port > 65535 || pid < 0 || pid > 4194304)
        return std::nullopt;
    // Markers of clients before the whole-system mode have no "mode": the proxy mode.
    const bool wholeSystem = object.value(u"mode"_s).toString() == u"wholeSystem"_s;
    return ProxyMarkerRecord{object.value(u"host"_s).toString(), quint16(port), qint64(pid),
                             object.value(u"config"_s).toString(), wholeSystem,
                             object.value(u"replaced"_s).toObject(),
                             wholeSystem && object.value(u"killSwitch"_s).toBool(),
                             object.value(u"boot"_s).toString()};
}

bool ProxyMarker::exists() const
{
    return QFileInfo::exists(m_path);
}

bool ProxyMarker::remove() const
{
    return !exists() || QFile::remove(m_path);
}

RecoveryProcessOps systemProcessOps()
{
    return RecoveryProcessOps{
        [](qint64 pid) -> QStringList {
            // Arguments separated by NUL bytes; an ended process has no file.
            QFile file(u"/proc/%1/cmdline"_s.arg(pid));
            if (pid <= 0 || !file.open(QIODevice::ReadOnly))
                return {};
            QStringList arguments;
            for (const QByteArray &part : file.read(64 * 1024).split('\0')) {
                if (!part.isEmpty())
                    arguments << QString::fromLocal8Bit(part);
            }
            return arguments;
        },
        [](qint64 pid) { return pid > 0 && ::kill(pid_t(pid), SIGTERM) == 0; },
    };
}

bool isOurCore(const QStringList &commandLine, const QString &configPath)
{
    if (commandLine.isEmpty() || configPath.isEmpty())
        return false;
    // The program itself, or a shell running our launcher script; the launcher may have replaced
    // itself with Debian's v2ray on the same configuration.
    const auto nameOf = [&commandLine](qsizetype i) { return QFileInfo(commandLine.value(i)).fileName(); };
    static const QStringList cores{u"xray"_s, u"v2ray"_s};
    static const QStringList shells{u"sh"_s, u"bash"_s, u"dash"_s};
    const bool program = cores.contains(nameOf(0)) || (shells.contains(nameOf(0)) && nameOf(1) == u"xray"_s);
    return program && commandLine.mid(1).contains(configPath);
}

QString currentBootId()
{
    QFile file(u"/proc/sys/kernel/random/boot_id"_s);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.read(64)).trimmed();
}

QCoro::Task<RecoveryOutcome> recoverAfterUncleanEnd(QString supportFolder, SystemProxy &systemProxy,
                                                    RecoveryProcessOps processes, SystemTunnel *systemTunnel)
{
    RecoveryOutcome outcome;
    if (supportFolder.isEmpty())
        co_return outcome;
    const ProxyMarker marker(supportFolder);
    if (!marker.exists())
        co_return outcome;

    const std::optional<ProxyMarkerRecord> record = marker.read();
    if (!record) {
        marker.remove();
        consoleLine(kRecoveryPrefix + u"the marker was unreadable and was removed; the system proxy was left as it is."_s);
        co_return outcome;
    }

    QStringList done;
    bool keepMarker = false;
    const QString bootId = currentBootId();
    const bool sameBoot = record->bootId.isEmpty() || bootId.isEmpty() || record->bootId == bootId;
    // Before anything else: every program's traffic may still be sent to a core that is gone.
    if (record->wholeSystem && !sameBoot) {
        done << u"the whole-system mode was recorded before a reboot, which left none of its rules"_s;
    } else if (record->wholeSystem && record->killSwitch && systemTunnel && systemTunnel->isSupported()) {
        // Whatever is left blocks (a dead interception carries nothing either); the user chooses.
        outcome.blockKept = true;
        keepMarker = true;
        done << u"the kill switch's block was kept until the tunnel is switched on or off"_s;
    } else if (record->wholeSystem) {
        if (!systemTunnel || !systemTunnel->isSupported()) {
            done << u"the whole-system mode was recorded but this system has none to clean up"_s;
        } else {
            try {
                co_await systemTunnel->cleanUpLeftovers();
                done << u"what was left of the whole-system mode was removed"_s;
            } catch (const std::exception &e) {
                keepMarker = true;
                done << u"what is left of the whole-system mode could not be removed (%1)"_s.arg(QString::fromUtf8(e.what()));
            }
        }
    }
    // Only a process that is still our core on our configuration; a reused pid belongs to someone else.
    if (record->corePid > 0 && processes.commandLine && processes.terminate) {
        const QStringList commandLine = processes.commandLine(record->corePid);
        if (isOurCore(commandLine, record->configPath) && processes.terminate(record->corePid))
            done << u"the core left running (pid %1) was stopped"_s.arg(record->corePid);
    }

    const QString address = record->host + u':' + QString::number(record->port);
    try {
        const std::optional<ProxyEndpoint> current = co_await systemProxy.currentSocksProxy();
        const bool stillOurs = current && current->port == record->port
            && current->host.compare(record->host, Qt::CaseInsensitive) == 0;
        if (stillOurs) {
            try {
                systemProxy.adoptReplaced(record->replaced);
                co_await systemProxy.switchOff();
                done << (record->replaced.isEmpty()
                             ? u"the system proxy still pointed at %1 and was switched off"_s.arg(address)
                             : u"the system proxy still pointed at %1 and was switched off, with the settings it had "
                               "replaced put back"_s.arg(address));
            } catch (const std::exception &e) {
                // Left for the next start to try again.
                keepMarker = true;
                done << u"the system proxy still points at %1 but could not be switched off (%2)"_s.arg(
                    address, QString::fromUtf8(e.what()));
            }
        } else {
            done << u"the system proxy no longer pointed at %1 and was left as it is"_s.arg(address);
        }
    } catch (const std::exception &e) {
        done << u"the system proxy could not be read (%1) and was left as it is"_s.arg(QString::fromUtf8(e.what()));
    }
    if (!keepMarker)
        marker.remove();
    consoleLine(kRecoveryPrefix + done.join(u"; "_s) + u'.');
    co_return outcome;
}

} // namespace korvel::tunnel
