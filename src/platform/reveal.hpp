// Showing a saved file to the person: selected in the file manager, or opened with its default
// application. Blocking (a D-Bus round trip or a launch): call from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/services.hpp"

namespace vidovo {

// The file manager selects the file; when it cannot, the file's folder is opened with the default
// handler instead. Nothing on success, else the reason.
std::optional<std::string> reveal_file(Desktop& desktop, const std::filesystem::path& path);

// Opens the file with its default application. Nothing on success, else the reason.
std::optional<std::string> open_with_default_app(Desktop& desktop, const std::filesystem::path& path);

}  // namespace vidovo
