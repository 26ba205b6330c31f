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
    bool killSwitch = false; // the whole-system mode's kill switch was on: a drop keeps its block
    QString bootId = {};     // the boot this was written in (a reboot clears every rule); empty when unknown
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

// This boot's id (Linux: /proc/sys/kernel/random/boot_id); empty where there is none.
[[nodiscard]] QString currentBootId();

struct RecoveryOutcome
{
    // The kill switch's block of the previous run still holds outside traffic; the marker stays
    // until the user switches on (which replaces the block) or off (which lifts it).
    bool blockKept = false;
};

// Run once at start-up, before anything sets the proxy: a marker left behind by an unclean end
// means the proxy may still point at a core that is gone. With the whole-system mode recorded, first
// has the system tunnel remove what is left of it (the marker stays when that fails), unless the
// kill switch was on: then its block is kept for the user to decide. Nothing of that mode outlives a
// reboot, so a marker of an earlier boot needs no clean-up. Switches the system proxy off only when
// it still points at the recorded address (putting back what the switch-on had replaced), stops the
// recorded core only when that process is still our core, removes the marker (unless a block is
// kept) and writes one console line. Never throws.
QCoro::Task<RecoveryOutcome> recoverAfterUncleanEnd(QString supportFolder, SystemProxy &systemProxy,
                                     RecoveryProcessOps processes = systemProcessOps(),
                                     SystemTunnel *systemTunnel = nullptr);

} // namespace korvel::tunnel
