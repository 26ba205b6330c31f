#pragma once

#include <QString>

#include <stdexcept>

namespace korvel::tunnel {

// A failure of the tunnel controls. The message is meant for the console and never holds a
// secret (no access link, user id or core configuration).
class TunnelError : public std::runtime_error
{
public:
    explicit TunnelError(const QString &message) : std::runtime_error(message.toStdString()) {}
    [[nodiscard]] QString message() const { return QString::fromUtf8(what()); }
};

// A system proxy command that could not run or that reported a failure.
class SystemProxyError : public TunnelError
{
public:
    using TunnelError::TunnelError;
};

// A start withdrawn before the tunnel was shown: the go-ahead it waited for said no (see
// Zeltrun::startV2Ray). The core it launched is stopped and nothing reached the proxy.
class StartWithdrawn : public TunnelError
{
public:
    StartWithdrawn() : TunnelError(QStringLiteral("The start was withdrawn before the tunnel was used.")) {}
};

// A share link the parser cannot read; the message is always "url is invalid".
class InvalidLinkError : public std::invalid_argument
{
public:
    InvalidLinkError() : std::invalid_argument("url is invalid") {}
};

} // namespace korvel::tunnel
