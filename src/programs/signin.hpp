// Signing this computer into an account: the `zv` tool runs `account signin`, its JSON event lines
// are forwarded to the page, and the codes the user types go to its standard input. At most one
// sign-in runs; it lives in SIGNIN_SLOT (registries.hpp), which the exit path also empties.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/timings.hpp"
#include "programs/zv_locator.hpp"

namespace vidovo {

// Where a sign-in's events go (the page's `onEvent` channel). Called on the runtime's threads,
// one event at a time, in order.
using SigninEventSink = std::function<void(nlohmann::ordered_json event)>;

// The address as it is passed to the tool (trimmed, lower case), or
// "bad_email: that does not look like an email address".
Result<std::string> clean_signin_email(std::string_view email);

// The six digits of a typed code (white space and "-" dropped), or "bad_code: the code is 6 digits".
Result<std::string> clean_signin_code(std::string_view code);

// The failure kind of a failed event from the tool's message: "unreachable", "not_set_up",
// "busy", "too_many_codes", "expired", "removed", "untrusted" or "failed".
std::string classify_signin_failure(std::string_view message);

// The event one line of the tool's output stands for ({"event":...}), or nothing for a line that
// is not one of the seven events.
std::optional<nlohmann::ordered_json> signin_event_of_line(std::string_view line);

// The message that ends a sign-in's channel in place of one that cannot reach the page in time: a
// "failed" of kind "failed", which sends the page back to the start, whatever the failure's text.
// (Its messages are all small, which the page takes at any time.)
nlohmann::ordered_json signin_undelivered(const std::string& failure);

// `login_start`: checks the address, takes the located `tool` (find_zv_cli(); none: the not-found
// error), cancels a running sign-in, starts the new one on `runtime` with `timings` and stores it in
// SIGNIN_SLOT. Answers once the tool runs.
Status login_start(Runtime& runtime, const SigninTimings& timings, const std::optional<ZvCli>& tool,
                   std::string_view email, SigninEventSink sink);

// `login_code`: hands a typed code to the running sign-in; does not wait for the tool's verdict.
Status login_code(std::string_view code);

// `login_cancel`: ends the running sign-in, if any, without a message on its channel.
void login_cancel();

}  // namespace vidovo
