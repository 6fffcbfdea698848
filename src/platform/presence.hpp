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

// The polkit action asked for (config/dir.ud.idovez.policy): the active session's user, in person.
inline constexpr std::string_view presence_action_id = "dir.ud.idovez.approve";

// What `--presence-test` asks for, before as_sentence.
inline constexpr std::string_view presence_test_reason =
    "check that you can confirm it is you (a test: nothing is approved or changed)";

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

// One prompt: `pkcheck` (found through PATH) for presence_action_id with user interaction, killed
// and reaped when `deadline` passes (timed out). polkit shows the action's own message: it accepts
// details such as the reason only from root. Blocking: the blocking pool only.
PresenceOutcome ask_owner_authentication(const std::string& reason, std::chrono::milliseconds deadline);

// Runs one confirmation, prints "confirmed", "timed out", "cancelled" or "unavailable: <reason>" on
// standard output and answers the exit status: 0 when confirmed, else 1.
int presence_test();

}  // namespace vidovo
