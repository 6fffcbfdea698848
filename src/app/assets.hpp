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

namespace detail {

// The table that tools/pack_assets.py generates at build time. `slots` has a power-of-two size;
// a key's slot is key_hash(seed, key) masked to it, holding 0 when empty or the entry's index + 1.
struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;
};
struct Table {
    std::uint64_t seed;
    std::span<const std::uint16_t> slots;
    std::span<const Entry> entries;
    std::span<const std::string_view> global_hashes;
    std::span<const PageHashes> pages;
};
extern const Table table;

// The slot hash; tools/pack_assets.py computes the same function to choose the seed.
std::uint64_t key_hash(std::uint64_t seed, std::string_view key);

// The functions above on a given table (the tests bring their own).
const Entry* find(const Table& table, std::string_view key);
std::optional<std::string> decode(std::span<const std::uint8_t> compressed);
std::vector<std::string> csp_hashes(const Table& table, std::string_view html_key);
std::optional<shell::Response> serve(const Table& table, std::string_view path, std::string_view csp);

}  // namespace detail

}  // namespace vidovo::assets
