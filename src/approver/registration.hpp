// Registering another computer's approver key on this one, through `zv approver add`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/services.hpp"

namespace vidovo {

// 44 bytes of the standard Base64 alphabet ("=" included): the form the approver key's public half
// is written in. Not decoded, not trimmed.
bool is_approver_pubkey(std::string_view pubkey);

// The label trimmed of white space: 1 to 64 characters, none a control character, and not starting
// with "-" (the tool would read it as an option). Errors of kind bad_request.
Result<std::string> approver_label(std::string_view label);

// The checks, then the person's confirmation through `dialog`, then `zv approver add PUBKEY
// --label LABEL` with the located tool, for at most `timeout_s` seconds. Answers {ok, code, output}
// of the tool's run (a non-zero exit is an answer, not an error). Errors: bad_request, "cancelled:
// the key was not registered", not_found (no tool), and the runner's spawn and timeout errors.
boost::asio::awaitable<Result<nlohmann::ordered_json>> register_approver(ConfirmDialog& dialog, std::string pubkey,
                                                                         std::string label, std::uint64_t timeout_s);

}  // namespace vidovo
