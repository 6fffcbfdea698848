// Showing a saved file to the person: selected in the file manager, or opened with its default
// application. Blocking (a D-Bus round trip or a launch): call from the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vidovo {

// Each step answers nothing on success, else the reason.
using DesktopStep = std::function<std::optional<std::string>(const std::string& uri)>;

// The file manager selects the file (org.freedesktop.FileManager1.ShowItems on the session bus);
// when none answers, the file's folder is opened with the default handler instead.
std::optional<std::string> reveal_file(const std::filesystem::path& path);
// The same with the two steps given (tests): `show_items` gets the file's URI, `open_uri` the
// folder's when the first fails.
std::optional<std::string> reveal_file_with(const std::filesystem::path& path, const DesktopStep& show_items,
                                            const DesktopStep& open_uri);

// Opens the file with its default application.
std::optional<std::string> open_with_default_app(const std::filesystem::path& path);

}  // namespace vidovo
