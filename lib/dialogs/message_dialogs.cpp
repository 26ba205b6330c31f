#include "message_dialogs.h"

#include "help/launch_open.h"

using namespace Qt::StringLiterals;

namespace korvel {

namespace {
// Compared with the title a caller hands in, so kept in Russian; shown translated.
const QString errorTitle = QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Ошибка"));
} // namespace

MessageDialogs::MessageDialogs(const LinkLauncher *linkLauncher, QString siteOrigin, QObject *parent)
    : QObject(parent)
    , m_linkLauncher(linkLauncher)
    , m_siteOrigin(std::move(siteOrigin))
{
}

QString MessageDialogs::shownText(const QString &text)
{
    return text.isEmpty() ? text : tr(text.toUtf8().constData());
}

void MessageDialogs::showConnectionPageDialog(const QString &message)
{
    emit dialogRequested(shownText(errorTitle), shownText(message), tr("Продлить", "renew the subscription"));
}

void MessageDialogs::showAddKeyPageDialog(const QString &message, const QString &title)
{
    emit dialogRequested(shownText(title), shownText(message), title == errorTitle ? tr("Добавить ключ") : QString());
}

void MessageDialogs::openLoginPage() const
{
    m_linkLauncher->startLaunchURL(m_siteOrigin + u"/login"_s);
}

} // namespace korvel
