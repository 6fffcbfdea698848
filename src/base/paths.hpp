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

// The path of the running executable as the system reports it (/proc/self/exe); nothing when it
// cannot be had.
std::optional<std::filesystem::path> executable_path();

}  // namespace vidovo
