// Files that local setup writes (the daemon's settings, the helper's unit, the autostart entry):
// never through a symbolic link, and always whole — a temporary sibling is written, synced and
// renamed into place, and the folder synced, so that a failure leaves the old file as it was and
// no temporary file behind. Errors carry no kind: their text is shown as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include "base/error.hpp"

namespace vidovo {

// An error of local setup's own: no kind, its text shown as it is.
inline Error setup_error(std::string text) { return make_error("", std::move(text)); }

// The folder is there to write into: missing, it is made with its missing parents (mode 0700);
// present, it must be a folder and not a symbolic link. Errors: "cannot create <path>: <why>",
// "<path> is a link or not a folder; RI Vidovo will not write there".
Status ensure_folder(const std::filesystem::path& folder);

// The file's text; nothing when it does not exist. Read as shell::read_small_file does, up to
// shell::settings_file_limit. Errors: "<path> is a link; RI Vidovo will not write through it",
// "cannot read <path>: <why>" (also for a FIFO or other file that is not regular, a file larger
// than the limit and text that is not UTF-8).
Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& file);

// Replaces `file` by `text` through "<name>.new.<pid>" in the same folder (made new, `mode`),
// written, synced and renamed; then syncs the folder. Regular files "<name>.new.<pid>" whose pid
// is not a running process of this program (runs_this_program) are removed first: they are what
// a killed run left. A link at `file` is refused as above. Errors:
// "cannot write <path>: <why>", "cannot replace <path>: <why>".
Status write_file_atomically(const std::filesystem::path& file, const std::string& text, mode_t mode = 0600);

// Removes `file` (not what a link points at) and syncs its folder; a missing file is no error.
// Error: "cannot remove <path>: <why>".
Status remove_file_durably(const std::filesystem::path& file);

}  // namespace vidovo
