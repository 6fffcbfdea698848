// The two settings of the local daemon that setup fixes before it starts the daemon: connect-only
// in config.json and the home-network ("direct") mode in connect.json. Every other member of those
// files stays as it is, and a file that is not a JSON object is never overwritten.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace vidovo {

// A file's new text from its current text (nothing when it does not exist), or an error text.
using SettingsTransform = std::function<Result<std::string>(const std::optional<std::string>&)>;

// Reads `file` (never through a link), runs `transform` and, when the text changes, replaces the
// file whole (write_file_atomically, mode 0600). Errors carry no kind.
Status update_settings_file(const std::filesystem::path& file, const SettingsTransform& transform);

// config.json: `connect_only` true.
Result<std::string> set_connect_only(const std::optional<std::string>& current);
// connect.json: `mode` "direct", unless it is "direct" or "both" already.
Result<std::string> set_direct_mode(const std::optional<std::string>& current);

// The folder check (made 0700 when missing; refused when a link or not a folder), then both files.
Status write_daemon_settings(const std::filesystem::path& folder);

}  // namespace vidovo
