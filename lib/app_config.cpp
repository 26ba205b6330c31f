#include "app_config.h"

#include <QFile>

namespace korvel::config {

QString apiOrigin() { return QStringLiteral(KORVEL_API_ORIGIN); }
QString siteOrigin() { return QStringLiteral(KORVEL_SITE_ORIGIN); }
QString supportTelegram() { return QStringLiteral(KORVEL_SUPPORT_TELEGRAM); }
QString supportEmail() { return QStringLiteral(KORVEL_SUPPORT_EMAIL); }
QByteArray demoCertificateAuthorities()
{
    QFile file(QStringLiteral(":/korvel/demo-ca.pem"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace korvel::config
