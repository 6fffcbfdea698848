// The owner's confirmation in person (polkit, through `pkcheck`), asked before this computer signs an
// approval, and the `--presence-test` mode that asks it once from a terminal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "core/timings.hpp"

namespace vidovo {

struct PresenceOutcome {
    enum class Kind { confirmed, cancelled, timed_out, unavailable };
    Kind kind = Kind::unavailable;
    // Why the confirmation could not be asked (unavailable only).
    std::string reason;
    bool operator==(const PresenceOutcome&) const = default;
};

// The reason as the sentence the prompt shows: trailing white space, "." and "?" removed, then one
// "." added unless it ends in "…".
std::string as_sentence(std::string_view reason);

// Asks the owner, one prompt at a time across the process; never fails otherwise (every failure is
// one of the outcomes). The prompt runs on the blocking pool.
boost::asio::awaitable<PresenceOutcome> confirm_presence(Runtime& runtime, std::string reason,
                                                         PresenceTimings timings = {});

// One prompt, waited for at most `deadline`. Blocking: the blocking pool only.
PresenceOutcome ask_owner_authentication(const std::string& reason, std::chrono::milliseconds deadline);

// Runs one confirmation, prints "confirmed", "timed out", "cancelled" or "unavailable: <reason>" on
// standard output and answers the exit status: 0 when confirmed, else 1.
int presence_test();

}  // namespace vidovo
