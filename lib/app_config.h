#pragma once

#include <QByteArray>
#include <QString>

// Build-time settings of the client, fixed when the library is compiled.
namespace korvel::config {

QString apiOrigin();
QString siteOrigin();
QString supportTelegram();
QString supportEmail();
// The local demo's certificate authority (PEM) built into a demo build; empty in every other build.
QByteArray demoCertificateAuthorities();

} // namespace korvel::config
