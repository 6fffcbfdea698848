// Voice and clipboard helper sessions run through the `zv` tool.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vidovo {

// What the page asks `helper_start` for; unknown keys are ignored, null counts as absent.
struct HelperSpec {
    std::string kind;                 // "voice" or "clip"
    std::string device;               // the device id
    std::optional<std::string> mode;  // "mic", "speaker" or "duplex" (voice only)
    std::optional<bool> no_images;    // clipboard only
    std::optional<std::string> connect_id;
};

// Reads the page's `spec` object; the error is the reason ("missing field `kind`", ...).
Result<HelperSpec> decode_helper_spec(const nlohmann::json& object);

}  // namespace vidovo
