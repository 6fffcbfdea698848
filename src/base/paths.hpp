// The home folder, the running executable's path, and a path as text for people.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace vidovo {

// A path as text for people and for the page (lossy_utf8 of its bytes).
std::string path_text(const std::filesystem::path& path);

// The home folder: HOME when set and not empty, else the user database's entry for the real user
// id when that is not empty; nothing otherwise. Any thread.
std::optional<std::string> home_folder();

// The user's base folders of the XDG rules.
enum class XdgKind { config, data, cache };

// $XDG_CONFIG_HOME, $XDG_DATA_HOME or $XDG_CACHE_HOME when it is an absolute path; else, as the
// XDG rules say for a variable unset, empty or relative, ~/.config, ~/.local/share or ~/.cache of
// home_folder(); nothing without a home folder. Not created here. Any thread.
std::optional<std::filesystem::path> xdg_dir(XdgKind kind);

// The application's data folder: xdg_dir(data)/dir.ud.idovez. Not created here.
std::optional<std::filesystem::path> app_data_dir();

// The path of the running executable: process_executable of this process.
std::optional<std::filesystem::path> executable_path();

// The path of the executable that process `pid` runs (nothing: this process) as /proc/<pid>/exe
// names it, symbolic links resolved. A file replaced or removed while it runs still answers the
// path it was started from. The error of reading the link otherwise (no such process, or
// permission denied for another user's process).
Result<std::filesystem::path, std::error_code> process_executable(std::optional<long long> pid);

// Where the application carries a program of its own (`zvd`, `zv`): `libexec/ri-vidovo/<name>`
// beside the executable's `bin` folder, so /usr/bin/ri-vidovo carries /usr/libexec/ri-vidovo/zvd
// and never takes a program that something else installed in the shared `bin` for its own.
std::optional<std::filesystem::path> carried_program(const std::optional<std::filesystem::path>& exe,
                                                     std::string_view name);

}  // namespace vidovo
