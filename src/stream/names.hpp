// How streams, helper sessions and pairing name another computer: the machine-name check, and the
// remembered account computer id of each machine name, so that a voice or clipboard session
// switched on inside a stream's viewer reaches the computer that the stream was started for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vidovo {

// 1 to 64 bytes, not beginning with "-", only ASCII letters, digits, ".", "_" and "-"; else
// "bad_request: that is not a machine name".
Status is_machine_name(std::string_view text);

// Records `connect_id` for `device` when it is 1 to 64 bytes of safe id characters; otherwise
// (absent, empty or invalid) forgets the device's id. Any thread.
void remember_connect_id(const std::string& device, const std::optional<std::string>& connect_id);
// The id remembered for `device`, if any. Any thread.
std::optional<std::string> remembered_connect_id(const std::string& device);

}  // namespace vidovo
