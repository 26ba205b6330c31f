#pragma once

#include <QString>

// Build-time settings of the client, fixed when the library is compiled.
namespace korvel::config {

QString apiOrigin();
QString siteOrigin();
QString supportTelegram();
QString supportEmail();
// A PEM file of one extra certificate authority the service client trusts; empty outside the local demo.
QString extraCaFile();

} // namespace korvel::config
