// The find action with --wait: rounds of login, listing, search of the messages no earlier
// round judged, and QUIT, on the schedule of waitRounds.
#pragma once

#include "mailbox/mailbox.h"

namespace tarvex {

// Runs the rounds for Parms.waitSeconds, one login every Parms.everySeconds (or the
// server's LOGIN-DELAY when longer). Gives exit_no_error after a round that printed its
// matches, 1 when the time passed after a whole round, else the code of the round that
// ended the run (a fatal one at once, or the last one when it broke).
[[nodiscard]] Outcome waitForMessage();

}  // namespace tarvex
