#pragma once

// Who listens for TCP on loopback ports, asked of the kernel (sock_diag) for those ports only: each
// listening socket that takes connections to 127.0.0.1 on one of them, with its owner and inode.

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace korvel::helper {

struct Listener
{
    uint16_t port = 0;
    uid_t uid = 0;
    uint64_t inode = 0;
    friend bool operator==(const Listener &, const Listener &) = default;
};

// The listening sockets bound to 127.0.0.1, 0.0.0.0 or [::] (IPv4 included) on any of ports;
// nullopt when the kernel could not be asked.
[[nodiscard]] std::optional<std::vector<Listener>> loopbackListeners(std::initializer_list<uint16_t> ports);

// The user's listeners when each port has one of the user's and none of anyone else's; nullopt
// otherwise (a port not listening, one another user listens on, or the kernel not answering).
[[nodiscard]] std::optional<std::vector<Listener>> listenersOnlyOf(uid_t user, std::initializer_list<uint16_t> ports);

} // namespace korvel::helper
