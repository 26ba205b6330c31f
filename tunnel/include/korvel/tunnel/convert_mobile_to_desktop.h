#pragma once

#include <QString>

#include <optional>

namespace korvel::tunnel {

// What the whole-system mode adds to the core, all on 127.0.0.1: a port where the interception
// redirects every program's TCP connections (the core reads where each was meant to go, and
// sniffs the name), and one where look-ups arrive, sent on to dns. The SOCKS port sniffs too.
struct InterceptionInbounds
{
    quint16 redirectPort = 0;
    quint16 lookupPort = 0;
    QString dns;
};

// Turns the share-link parser's full configuration into the desktop core configuration: a fixed
// compact JSON document with the server address, port and user id copied in. Throws TunnelError
// for text that is not a JSON object or lacks a step of the outbound path.
// connectAddress, when given, is where the core connects instead (the server's resolved address);
// the TLS server name stays the link's address.
[[nodiscard]] QString convertMobileToDesktop(const QString &fullConfiguration, const QString &connectAddress = QString(),
                                             const std::optional<InterceptionInbounds> &interception = std::nullopt);

// The whole build for a connection: every "ip_server" in the access link replaced by the chosen
// server's address, the link parsed (InvalidLinkError "url is invalid") and converted.
// connectAddress and interception as for convertMobileToDesktop.
[[nodiscard]] QString buildCoreConfiguration(const QString &accessLink, const QString &serverAddress,
                                             const QString &connectAddress = QString(),
                                             const std::optional<InterceptionInbounds> &interception = std::nullopt);

} // namespace korvel::tunnel
