#pragma once

#include <QString>

namespace korvel::tunnel {

// Turns the share-link parser's full configuration into the desktop core configuration: a fixed
// compact JSON document with the server address, port and user id copied in. Throws TunnelError
// for text that is not a JSON object or lacks a step of the outbound path.
// connectAddress, when given, is where the core connects instead (the server's resolved address);
// the TLS server name stays the link's address.
[[nodiscard]] QString convertMobileToDesktop(const QString &fullConfiguration, const QString &connectAddress = QString());

// The whole build for a connection: every "ip_server" in the access link replaced by the chosen
// server's address, the link parsed (InvalidLinkError "url is invalid") and converted.
// connectAddress as for convertMobileToDesktop.
[[nodiscard]] QString buildCoreConfiguration(const QString &accessLink, const QString &serverAddress,
                                             const QString &connectAddress = QString());

} // namespace korvel::tunnel
