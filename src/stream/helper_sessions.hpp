// Voice and clipboard sessions with another computer: children of the `zv` tool, kept in
// HELPER_SESSIONS, whose state is reported to the stream viewer of the same computer through its
// `set_features` control line.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "programs/helpers.hpp"

namespace vidovo {

struct Core;

// The body of `helper_start`: starts a session for `spec` and answers its id, or a command error.
// Emits "helper-started", then "helper-line" and "helper-exit" from the session's tasks.
boost::asio::awaitable<Result<std::uint64_t>> start_helper(Core& core, HelperSpec spec);

// `helper_stop`: true when a running session with that id received the stop signal.
bool helper_stop(std::uint64_t id);

// Stops every session of `device` and `kind` ("voice" or "clip").
void stop_device_helpers(const std::string& device, const std::string& kind);

// Tells the first stream viewer of `device` that the feature of `kind` ("voice": "mic", else
// "clipboard") is in `state` ("starting", "live", "off", "error"), with `note` cut to 58
// characters. Nothing happens without such a viewer.
void set_features(const std::string& device, const std::string& kind, const std::string& state,
                  const std::string& note);

}  // namespace vidovo
