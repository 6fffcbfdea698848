// The command line that adds another computer (Linux or Windows) to the user's ZV setup: it
// downloads the release's pinned installer script, runs it only when its SHA-256 digest matches the
// pin, optionally hands it a join code through the environment, and cleans up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vidovo {

// 1 to 120 bytes, each an ASCII letter, digit, "-", "." or "_".
bool is_manifest_name(std::string_view text);

// A join code the line may carry: "zvj2." (6 to 405 bytes) or "zvj3." (6 to 505 bytes), then only
// ASCII letters, digits, "-" and "_".
bool is_install_join_code(std::string_view code);

// `text` between single quotes for a POSIX shell (a quote inside becomes '\'').
std::string sh_quoted(std::string_view text);
// `text` between single quotes for PowerShell (each quote character inside, typographic ones
// included, is doubled).
std::string powershell_quoted(std::string_view text);

// The line for `os` ("linux" or "windows"; any other: nothing) from the installer manifest
// `manifest` (JSON text) and the download location `base_url`. Every value it inserts is quoted for
// its shell. Errors: "bad_request: that is not a join code" (checked first); "pins: ..." for a
// manifest the line cannot be built from. A manifest without an installer for `os` gives nothing.
Result<std::optional<std::string>> add_computer_line(std::string_view os, const std::optional<std::string>& join_code,
                                                     std::string_view manifest, std::string_view base_url);

// `setup_add_computer_line`: the same with the manifest and download location compiled in.
Result<std::optional<std::string>> setup_add_computer_line(std::string_view os,
                                                           const std::optional<std::string>& join_code);

}  // namespace vidovo
