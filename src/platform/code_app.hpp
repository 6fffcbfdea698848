// The sibling code application "VA Zive": found through its desktop entry and handed a path
// through its own `zvcode://` URL scheme.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace vidovo {

// The desktop entry's id, as it lies in the applications folder of an XDG data folder.
inline constexpr std::string_view code_app_desktop_id = "zed.ev.uriz.desktop";

// The file of the installed desktop entry `desktop_id` (GIO's lookup over $XDG_DATA_HOME and
// $XDG_DATA_DIRS, which passes over entries that cannot run), or nothing. Reads a few folders:
// fast enough for the main thread.
std::optional<std::filesystem::path> find_desktop_entry(std::string_view desktop_id);
// The code application's entry.
std::optional<std::filesystem::path> find_code_app();

// The URL that hands `path` to the code application: the path trimmed and stripped of leading and
// trailing "/", each segment percent-encoded (every byte but ASCII letters and digits), after
// "zvcode://". Refused ("bad_request: that path is not allowed"): more than 100 characters, a
// control character, a "." or ".." segment.
Result<std::string> zvcode_url(std::string_view path);

// `zvcode_open`: "not_installed: ..." without the application's entry (checked first), the URL's
// refusal, or `gio launch ENTRY URL` started with `gio` found through PATH ("open: ..." when it
// cannot start). The child is reaped on `runtime` once it ends; the call does not wait for it.
Status zvcode_open(Runtime& runtime, const std::optional<std::filesystem::path>& entry, std::string_view path);

}  // namespace vidovo
