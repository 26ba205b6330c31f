#pragma once

#include "korvel/engine/MethodChannel.h"

#include <QCoroTask>
#include <QString>

namespace korvel {

// Opens web and mailto links in the system's default handler through the host's link-opener plug-in.
class LinkLauncher
{
public:
    explicit LinkLauncher(engine::BinaryMessenger *messenger);

    // Writes "url2=" and "url=" lines; throws "Не удалось открыть ссылку: <link>" when the system
    // cannot open the link, and the parser's error for a link that is not a URI.
    QCoro::Task<> launchURL(QString link) const;

    // Starts launchURL without waiting: callers never wait for a link to open. A failure ends as one
    // console line, as an unhandled asynchronous error.
    void startLaunchURL(const QString &link) const;

private:
    engine::MethodChannel m_channel;
};

} // namespace korvel
