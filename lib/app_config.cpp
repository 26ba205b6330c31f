#include "app_config.h"

namespace korvel::config {

QString apiOrigin() { return QStringLiteral(KORVEL_API_ORIGIN); }
QString siteOrigin() { return QStringLiteral(KORVEL_SITE_ORIGIN); }
QString supportTelegram() { return QStringLiteral(KORVEL_SUPPORT_TELEGRAM); }
QString supportEmail() { return QStringLiteral(KORVEL_SUPPORT_EMAIL); }
QString extraCaFile() { return QStringLiteral(KORVEL_EXTRA_CA_FILE); }

} // namespace korvel::config
