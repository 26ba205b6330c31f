#pragma once

// How the system helper ends, read by the client (HelperSystemTunnel) to tell the user why. Shared
// by both sides so the numbers are written once. pkexec's own codes (126, 127) stay pkexec's.

namespace korvel::system_helper {

enum ExitCode : int {
    kExitOk = 0,
    // Not root, another helper holds the lock, or a fault of its own.
    kExitFailed = 1,
    kExitBadArguments = 2,
    // The user's core stopped answering on its ports.
    kExitCoreGone = 3,
};

} // namespace korvel::system_helper
