#pragma once

#include <QString>

namespace korvel::tunnel {

// One VLESS share link ("vless://id@host:port?params#name"), read the way a URI parser reads it.
struct VlessLink
{
    QString userId; // percent-decoded text before "@"; empty when the link has no "@"
    QString host;   // percent-decoded host
    int port = 443; // 443 when the link gives none
    QString network = QStringLiteral("tcp");
    QString security = QStringLiteral("none");
    QString serverName;  // "sni"
    QString fingerprint; // "fp"
    QString flow;
    QString encryption = QStringLiteral("none");
    QString path;
    QString hostHeader;  // "host"
    QString publicKey;   // "pbk"
    QString shortId;     // "sid"
    QString remark;      // text after "#"

    // Throws InvalidLinkError ("url is invalid") for other schemes, "VLESS://", non-URIs and links without a host.
    [[nodiscard]] static VlessLink parse(const QString &link);

    // The full core configuration for this link as compact JSON text; its "outbounds"[0] holds
    // "settings" -> "vnext"[0] with "address", "port" (number) and "users"[0]."id".
    [[nodiscard]] QString fullConfiguration() const;
};

} // namespace korvel::tunnel
