#pragma once

namespace korvel {

// Why a switch-on, a re-apply or a lift of the block did not go. The controller reports these; the
// page says each in its own words.
enum class ConnectionFailure {
    keyInactive,
    noServerChosen,
    noServerAnswers,
    serverNotFound,
    startFailed,
    wholeSystemUnavailable,
    wholeSystemRefused,
    wholeSystemFailed,
    blockNotLiftedRefused,
    blockNotLiftedUnavailable,
    blockNotLiftedFailed,
};

// Why a tunnel went down without the user asking.
enum class ConnectionLoss {
    coreEnded,
    wholeSystemEnded,
    keyRejected,
    // The whole-system mode could not be applied again, or the server stayed out of reach, after a
    // wake-up, a network change or a change of the kill switch.
    notServingAfterChange,
};

} // namespace korvel
