// The front end, compiled into the executable: a read-only table from path to Brotli-compressed
// bytes, with the script hashes the content security policy needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace vidovo::assets {

// The decoded bytes of the entry for `key` ("/index.html"), or nothing when the key is absent or
// its stream does not decode.
std::optional<std::string> asset_get(std::string_view key);

// The global script hashes ("'sha256-...'", one per script file) followed by the inline-script
// hashes of the HTML page `html_key` (none for other keys).
std::vector<std::string> asset_csp_hashes(std::string_view html_key);

struct Entry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
};
// Every key with its compressed value.
std::vector<Entry> asset_iter();

// Answers a request on the application's scheme: the path as key ("" or "/" is "/index.html"),
// then the fallbacks "<key>.html", "<key>/index.html" and "/index.html"; the content type from the
// found key; HTML answers carry `csp` with the key's hashes appended to its script-src directive.
std::optional<shell::Response> serve_asset(std::string_view path, std::string_view csp);

}  // namespace vidovo::assets
