#pragma once

#include "proxy/SystemProxy.h"
#include "system/SystemTunnel.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace korvel::tunnel {

// What the client recorded when it pointed the system proxy at its core.
struct ProxyMarkerRecord
{
    QString host;
    quint16 port = 0;
    qint64 corePid = 0;  // 0 when no core of ours ran
    QString configPath;  // the core's "config.json"
    bool wholeSystem = false; // the whole-system mode was asked for (markers of older clients: false)
    QJsonObject replaced = {}; // what the switch-on replaced, as the proxy backend handed it over; may be empty
    friend bool operator==(const ProxyMarkerRecord &, const ProxyMarkerRecord &) = default;
};

// A small owner-only file in the application-support folder that exists exactly while the system
// proxy may point at the client's core, so the next start can undo what an unclean end left.
class ProxyMarker
{
public:
    static constexpr auto fileName = "system-proxy-marker.json";

    explicit ProxyMarker(QString supportFolder);

    // Replaces the marker (writePrivateFile: owner-only, written whole, a link there replaced). False
    // when it could not be stored.
    bool write(const ProxyMarkerRecord &record) const;
    // Adds what the switch-on is about to replace to the marker there; false when there is none.
    bool keepReplaced(const QJsonObject &replaced) const;
    // The record left in the folder; nullopt when there is none or it is unreadable (then it is junk).
    [[nodiscard]] std::optional<ProxyMarkerRecord> read() const;
    [[nodiscard]] bool exists() const;
    bool remove() const;
    [[nodiscard]] QString path() const { return m_path; }

private:
    QString m_path;
};

// Where to look for the pieces of a previous run. The defaults read this machine's /proc and send
// SIGTERM; tests replace them.
struct RecoveryProcessOps
{
    // Command line of a running process (its arguments), empty when it does not run.
    std::function<QStringList(qint64 pid)> commandLine;
    // Asks the process to end; true when it was sent.
    std::function<bool(qint64 pid)> terminate;
};
[[nodiscard]] RecoveryProcessOps systemProcessOps();

// Whether a running process with this command line is our core for that configuration: the
// program is named "xray" (or is the launcher running it) and its arguments name configPath.
[[nodiscard]] bool isOurCore(const QStringList &commandLine, const QString &configPath);

// Run once at start-up, before anything sets the proxy: a marker left behind by an unclean end
// means the proxy may still point at a core that is gone. With the whole-system mode recorded, first
// has the system tunnel remove what is left of it (the marker stays when that fails). Switches the
// system proxy off only when it still points at the recorded address (putting back what the
// switch-on had replaced), stops the recorded core only when that process is still our core,
// removes the marker and writes one console line. Never throws.
QCoro::Task<> recoverAfterUncleanEnd(QString supportFolder, SystemProxy &systemProxy,
                                     RecoveryProcessOps processes = systemProcessOps(),
                                     SystemTunnel *systemTunnel = nullptr);

} // namespace korvel::tunnel
