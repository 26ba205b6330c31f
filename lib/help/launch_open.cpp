#include "launch_open.h"
#include "report_unhandled.h"

#include "korvel/engine/Channels.h"
#include "korvel/engine/Console.h"

#include <QUrl>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace korvel {

LinkLauncher::LinkLauncher(engine::BinaryMessenger *messenger)
    : m_channel(messenger, channels::linkOpener)
{
}

QCoro::Task<> LinkLauncher::launchURL(QString link) const
{
    consoleLine(u"url2="_s + link);
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        throw std::invalid_argument(("Invalid URI: " + link).toStdString());
    // Operands of co_await are named locals: g++ 12 may destroy their temporaries twice.
    QVariantMap map;
    map.insert(u"url"_s, url.toString(QUrl::FullyEncoded));
    const QVariant arguments(map);
    const QString canLaunchMethod = u"canLaunch"_s;
    const QVariant canLaunch = co_await m_channel.invoke(canLaunchMethod, arguments);
    if (!canLaunch.toBool())
        throw std::runtime_error((u"Не удалось открыть ссылку: "_s + link).toStdString());
    consoleLine(u"url="_s + link);
    const QString launchMethod = u"launch"_s;
    const QVariant launched = co_await m_channel.invoke(launchMethod, arguments);
    Q_UNUSED(launched);
}

void LinkLauncher::startLaunchURL(const QString &link) const
{
    [](LinkLauncher self, QString target) -> QCoro::Task<> {
        try {
            co_await self.launchURL(target);
        } catch (const std::exception &e) {
            reportUnhandled(e);
        }
    }(*this, link);
}

} // namespace korvel
