// Where the stream viewer `zv-stream-view` is: the candidate places, the choice among them, the
// command that starts it, and the report the page reads (`stream_env`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vidovo {

// Every place the viewer is looked for, in order: under the resource folder, then six places
// relative to the executable's folder. Built fresh on every call; may be empty. Any thread.
std::vector<std::filesystem::path> stream_viewer_candidates();

// The same from a given resource folder and executable path (either may be absent or empty).
std::vector<std::filesystem::path> stream_viewer_candidates_from(
    const std::optional<std::filesystem::path>& resource_dir, const std::optional<std::filesystem::path>& exe);

// The first candidate that is a regular file (links followed). A file without any execute bit is
// made executable (mode | 0755) when it belongs to this user or root and neither group nor others
// may write to it; otherwise it is passed over. Any thread.
// Candidates: stream_viewer_candidates() in the application.
std::optional<std::filesystem::path> find_stream_viewer(const std::vector<std::filesystem::path>& candidates);

// A viewer child-process command: the program, and its arguments (none yet; callers add them).
struct ViewerCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// The command for the found viewer, or "not_installed: The stream viewer is not part of this build yet.".
Result<ViewerCommand> viewer_command();
Error viewer_not_installed_error();

// The `stream_env` answer {installed, path, bundled, configured, searched, can_configure} over the
// viewer's candidates.
nlohmann::ordered_json stream_env(const std::vector<std::filesystem::path>& candidates);

// The viewer's configuration folder (its identity, pinned host certificates and pairings):
// `stream-view` in the application's data folder, made with its parents when missing and set to
// mode 0700. Errors: "io: ..." with the system's text.
Result<std::filesystem::path> viewer_config_dir();

// `stream_set_client`: always refused; this build uses only the viewer that comes with it.
Status stream_set_client(const std::string& path);

}  // namespace vidovo
