// The window-state file: what is kept of each window between runs. Pure file handling, no GTK.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace shell::detail {

// Everything but visibility. Size and position are the window's normal (not maximized, not
// fullscreen) geometry, so that leaving those states restores it.
struct WindowState {
    int width = 0, height = 0;
    std::optional<std::pair<int, int>> position;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
    bool operator==(const WindowState&) const = default;
};

// Window label -> state.
using WindowStates = std::map<std::string, WindowState>;

// Reads the file (read_small_file, links refused, up to settings_file_limit). A missing or
// unreadable file, or one that is not a state file, gives no states; an entry with a missing or out-of-range field is
// left out on its own.
WindowStates read_window_states(const std::string& path);

// Writes the file atomically (temporary sibling, fsync, rename, fsync of the folder), creating
// its folder (0700) when missing. nullopt on success, else the reason.
std::optional<std::string> write_window_states(const std::string& path, const WindowStates& states);

// Replaces a file's contents atomically, as above.
std::optional<std::string> write_file_atomically(const std::string& path, const std::string& contents);

}  // namespace shell::detail
