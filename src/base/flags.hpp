// Reading a flag in another program's JSON answer (a daemon's, Tailscale's), where anything but the
// boolean true (absent, null, a string "true", an answer that is no object) means no.
#pragma once

#include <nlohmann/json.hpp>

namespace vidovo {

inline bool member_is_true(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace vidovo
