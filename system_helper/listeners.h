#pragma once

// Who listens for TCP (and receives UDP) on loopback ports, asked of the kernel (sock_diag) for those
// ports only: each listening socket that takes connections (or datagrams) to 127.0.0.1 on one of
// them, with its owner and inode.

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace korvel::helper {

struct Listener
{
    int protocol = 0; // IPPROTO_TCP or IPPROTO_UDP
    uint16_t port = 0;
    uid_t uid = 0;
    uint64_t inode = 0;
    friend bool operator==(const Listener &, const Listener &) = default;
};

// The listening TCP sockets (or, for IPPROTO_UDP, the UDP sockets) bound to 127.0.0.1, 0.0.0.0 or
// [::] (IPv4 included) on any of ports; nullopt when the kernel could not be asked.
[[nodiscard]] std::optional<std::vector<Listener>> loopbackListeners(int protocol, std::initializer_list<uint16_t> ports);

// Whose listeners take connections to the ports.
struct PortOwners
{
    enum class State {
        onlyTheUser, // each port has one of the user's and none of anyone else's
        missing,     // a port no one listens on (the others the user's)
        foreign,     // another user listens on one of them
        unknown,     // the kernel could not be asked
    };
    State state = State::unknown;
    std::vector<Listener> listeners; // with onlyTheUser: the user's
};

// Whose sockets the TCP ports and the UDP ports have (each port must have one of the user's).
[[nodiscard]] PortOwners ownersOf(uid_t user, std::initializer_list<uint16_t> ports,
                                  std::initializer_list<uint16_t> udpPorts = {});

} // namespace korvel::helper
