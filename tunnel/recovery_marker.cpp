#include "korvel/tunnel/recovery_marker.h"

#include <korvel/engine/Console.h>
#include <korvel/engine/PrivateFiles.h>

#include <exception>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

RecoveryMarker::RecoveryMarker(SupportFolderProvider supportFolder)
    : m_supportFolder(std::move(supportFolder))
{
}

QCoro::Task<QString> RecoveryMarker::folder() const
{
    if (!m_supportFolder)
        co_return QString();
    try {
        const QString found = co_await m_supportFolder();
        co_return found;
    } catch (const std::exception &) {
        co_return QString();
    }
}

bool RecoveryMarker::write(const QString &folder, const std::optional<ProxyMarkerRecord> &record) const
{
    const bool written = record && makePrivateFolder(folder) && ProxyMarker(folder).write(*record);
    if (!written)
        consoleLine(u"The system proxy marker could not be written; an unclean end will not be undone at the next start."_s);
    return written;
}

void RecoveryMarker::writeAhead(const QString &folder, const std::optional<ProxyMarkerRecord> &record)
{
    if (!ProxyMarker(folder).exists())
        m_writtenAhead = write(folder, record);
}

bool RecoveryMarker::takeWrittenAhead()
{
    const bool writtenAhead = m_writtenAhead;
    m_writtenAhead = false;
    return writtenAhead;
}

QCoro::Task<> RecoveryMarker::dropWrittenAhead()
{
    if (!takeWrittenAhead())
        co_return;
    co_await remove();
}

QCoro::Task<> RecoveryMarker::remove() const
{
    const QString found = co_await folder();
    if (!found.isEmpty())
        ProxyMarker(found).remove();
}

} // namespace korvel::tunnel
