#include "message_dialogs.h"

#include "help/launch_open.h"

using namespace Qt::StringLiterals;

namespace korvel {

MessageDialogs::MessageDialogs(const LinkLauncher *linkLauncher, QString siteOrigin, QObject *parent)
    : QObject(parent)
    , m_linkLauncher(linkLauncher)
    , m_siteOrigin(std::move(siteOrigin))
{
}

void MessageDialogs::showConnectionPageDialog(const QString &message)
{
    emit dialogRequested(u"Ошибка"_s, message, u"Продлить"_s);
}

void MessageDialogs::showAddKeyPageDialog(const QString &message, const QString &title)
{
    emit dialogRequested(title, message, title == u"Ошибка"_s ? u"Добавить ключ"_s : QString());
}

void MessageDialogs::openLoginPage() const
{
    m_linkLauncher->startLaunchURL(m_siteOrigin + u"/login"_s);
}

} // namespace korvel
