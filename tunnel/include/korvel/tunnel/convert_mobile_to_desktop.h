#pragma once

#include <QString>

namespace korvel::tunnel {

// Turns the share-link parser's full configuration into the desktop core configuration: a fixed
// compact JSON document with the server address, port and user id copied in. Throws TunnelError
// for text that is not a JSON object or lacks a step of the outbound path.
[[nodiscard]] QString convertMobileToDesktop(const QString &fullConfiguration);

// The whole build for a connection: every "ip_server" in the access link replaced by the chosen
// server's address, the link parsed (InvalidLinkError "url is invalid") and converted.
[[nodiscard]] QString buildCoreConfiguration(const QString &accessLink, const QString &serverAddress);

} // namespace korvel::tunnel
