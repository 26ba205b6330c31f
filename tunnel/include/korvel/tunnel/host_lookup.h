#pragma once

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>

namespace korvel::tunnel {

// Answers the addresses a host name stands for; an address given as text answers itself. Empty when
// the name cannot be resolved within `bound`.
using HostLookup = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;

// The system resolver, bounded.
[[nodiscard]] QCoro::Task<QList<QHostAddress>> lookUpHost(QString host, std::chrono::milliseconds bound);

// The address the core should connect to: the first IPv4 address, else the first of any kind.
[[nodiscard]] QHostAddress preferredAddress(const QList<QHostAddress> &addresses);

} // namespace korvel::tunnel
