#pragma once

// How the system helper ends, read by the client (HelperSystemTunnel) to tell the user why. Shared
// by both sides so the numbers are written once. pkexec's own codes (126, 127) stay pkexec's.

namespace korvel::system_helper {

enum ExitCode : int {
    kExitOk = 0,
    // Not root, another helper holds the lock, or a fault of its own.
    kExitFailed = 1,
    kExitBadArguments = 2,
    // The user's core stopped listening on its ports, or another user listens on one of them.
    kExitCoreGone = 3,
    // --cleanup: nftables did not remove the rules, so the kill switch's block is not lifted.
    kExitRulesRemain = 4,
    // The look-up relay, the UDP relay or the IPv6 forwarder ended or was stopped.
    kExitChildStopped = 5,
    // Someone else removed the rules and they could not be put back.
    kExitRulesLost = 6,
};

} // namespace korvel::system_helper
