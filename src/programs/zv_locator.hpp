// The locator of the `zv` tool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace vidovo {

// The located `zv` tool: its path, and whether it is the copy the application carries.
struct ZvCli {
    std::filesystem::path path;
    bool bundled = false;
    bool operator==(const ZvCli&) const = default;
};

// The first regular file (symbolic links followed) among: carried_program "zv" (bundled),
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
