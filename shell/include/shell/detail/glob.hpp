// URL scopes of scoped commands: pure functions, no GTK.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace shell::detail {

// Whole-string glob match: "**" matches any run of characters, "*" any run without "/", every
// other character only itself. Runs may be empty.
bool glob_match(std::string_view pattern, std::string_view text);

// A scope {"allow":[{"url":glob}...],"deny":[{"url":glob}...]} admits `url` when an allow entry
// matches and no deny entry does. A missing or malformed scope admits nothing.
bool scope_allows_url(const nlohmann::json& scope, std::string_view url);

}  // namespace shell::detail
