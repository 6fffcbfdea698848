// PAIRING_ATTEMPTS: every running pairing ("pair:<device>") and unpairing ("unpair:<device>")
// leaves here the sending half of a one-shot signal that ends it as cancelled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/channel.hpp"

namespace vidovo {

// Registers `sender` under `key`, replacing (and so dropping, which cancels) the entry already
// there. Answers the token of this registration, which only its own unregistering may remove.
std::uint64_t register_attempt(const std::string& key, SignalSender sender);

// Removes `key` when it still holds the registration `token`; a newer attempt that replaced it
// keeps its entry, so one attempt ending never cancels the next.
void unregister_attempt(const std::string& key, std::uint64_t token);

// `stream_pair_cancel`: takes out and signals the pairing and the unpairing of `device`; true when
// either signal reached an attempt still waiting. A name that is not a machine name answers false.
bool stream_pair_cancel(std::string_view device);

// Whether `key` has an entry (tests).
bool attempt_registered(const std::string& key);

}  // namespace vidovo
