// The `--presence-test` mode: one owner-presence confirmation from a terminal.
#pragma once

namespace vidovo {

// Runs one confirmation, prints "confirmed", "timed out", "cancelled" or "unavailable: <reason>" on
// standard output and answers the exit status: 0 when confirmed, else 1.
int presence_test();

}  // namespace vidovo
