// Standard Base64 (RFC 4648 alphabet, "=" padding) with a strict decoder: padding where the
// standard places it, no stray bits in the last symbol, no white space.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vidovo {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or an Error without kind whose message tells what is wrong and where:
// "Invalid symbol <byte>, offset <offset>.", "Invalid input length: <n>",
// "Invalid last symbol <byte>, offset <offset>." or "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

}  // namespace vidovo
