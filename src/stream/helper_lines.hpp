// Reading a voice or clipboard helper's output: the `zv` tool's wording for a connection that came
// up or was lost.
#pragma once

#include <cstddef>
#include <string_view>

namespace vidovo {

// The longest line a helper's output is passed on with, in characters.
inline constexpr std::size_t helper_line_chars = 600;

// What one output line of a helper of `kind` ("voice" or "clip") says about its connection. Lost
// wins over connected: a line that mentions reconnecting is never taken as connected.
enum class HelperLineSignal { none, connected, lost };
HelperLineSignal helper_line_signal(std::string_view kind, std::string_view line);

}  // namespace vidovo
