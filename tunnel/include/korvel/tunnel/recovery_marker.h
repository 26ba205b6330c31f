#pragma once

#include "proxy_marker.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace korvel::tunnel {

// The controller's side of the marker (proxy_marker.h): written while the core starts or just
// before the proxy switch, so an end at any moment after it leaves it behind, and removed once the
// proxy is off and nothing of the whole-system mode is left.
class RecoveryMarker
{
public:
    // Answers the application-support folder (may not exist yet); empty text when unknown.
    using SupportFolderProvider = std::function<QCoro::Task<QString>()>;

    explicit RecoveryMarker(SupportFolderProvider supportFolder);

    // The folder the marker lives in; empty text when it is not known.
    QCoro::Task<QString> folder() const;
    // Records what the proxy is about to point at (none: the record could not be made); false, with
    // one console line, when it could not be written.
    bool write(const QString &folder, const std::optional<ProxyMarkerRecord> &record) const;
    // Written while the core starts, unless one is left (a failed switch-off kept it for this start).
    void writeAhead(const QString &folder, const std::optional<ProxyMarkerRecord> &record);
    // Whether this start wrote it ahead; the proxy switch then writes none. Clears it.
    bool takeWrittenAhead();
    void forgetWrittenAhead() { m_writtenAhead = false; }
    // A start that fails before the proxy switch takes its marker away again.
    QCoro::Task<> dropWrittenAhead();
    QCoro::Task<> remove() const;

private:
    SupportFolderProvider m_supportFolder;
    bool m_writtenAhead = false;
};

} // namespace korvel::tunnel
