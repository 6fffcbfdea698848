// Small shared routines: cleaning names that came from elsewhere before they are shown, the home
// folder, the running executable's path, path-to-text, and the locator of the `zv` tool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vidovo {

// Removes invisible and reordering characters (soft hyphen, zero-width and bidirectional marks,
// embeddings, overrides and isolates), turns every run of white space and control characters into
// one space between kept characters (none at either end), and caps the result at `max_chars`
// code points, ending a cut text with "…". Invalid UTF-8 counts as U+FFFD. May answer "". Any thread.
std::string sanitize_display_name(std::string_view text, std::size_t max_chars);

// Text as valid UTF-8: every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text for people and for the page (lossy_utf8 of its bytes).
std::string path_text(const std::filesystem::path& path);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` without ASCII white space at either end.
std::string_view trim_space(std::string_view text);

// The home folder: HOME when set and not empty, else the user database's entry for the real user
// id when that is not empty; nothing otherwise. Any thread.
std::optional<std::string> home_folder();

// The path of the running executable as the system reports it (/proc/self/exe); nothing when it
// cannot be had.
std::optional<std::filesystem::path> executable_path();

// The located `zv` tool: its path, and whether it is the copy shipped next to the executable.
struct ZvCli {
    std::filesystem::path path;
    bool bundled = false;
    bool operator==(const ZvCli&) const = default;
};

// The first regular file (symbolic links followed) among: "zv" next to the executable (bundled),
// "$HOME/.local/bin/zv", "/usr/local/bin/zv", "/opt/homebrew/bin/zv", "/usr/bin/zv". Never runs
// the tool and never fails. Touches the file system: call it from command tasks. Any thread.
std::optional<ZvCli> find_zv_cli();

// The same walk from a given executable path and home folder (either may be absent); the locator
// above passes executable_path() and home_folder().
std::optional<ZvCli> find_zv_cli_from(const std::optional<std::filesystem::path>& exe,
                                      const std::optional<std::string>& home);

// What callers answer when the locator finds nothing.
Error zv_not_found_error();

}  // namespace vidovo
