// The home folder, the running executable's path, and a path as text for people.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vidovo {

// A path as text for people and for the page (lossy_utf8 of its bytes).
std::string path_text(const std::filesystem::path& path);

// The home folder: HOME when set and not empty, else the user database's entry for the real user
// id when that is not empty; nothing otherwise. Any thread.
std::optional<std::string> home_folder();

// The application's data folder: $XDG_DATA_HOME/dir.ud.idovez, or ~/.local/share/dir.ud.idovez when
// XDG_DATA_HOME is unset, empty or not absolute (as the XDG rules say); nothing without a home
// folder. Not created here.
std::optional<std::filesystem::path> app_data_dir();

// The path of the running executable as the system reports it (/proc/self/exe); nothing when it
// cannot be had.
std::optional<std::filesystem::path> executable_path();

}  // namespace vidovo
