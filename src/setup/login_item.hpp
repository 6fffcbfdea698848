// The application's login item: an XDG autostart entry, dir.ud.idovez.desktop in
// `config_home`/autostart, that starts this executable with "--hidden" when the user logs in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "setup/host.hpp"

namespace vidovo {

// `config_home`/autostart/dir.ud.idovez.desktop.
std::optional<std::filesystem::path> autostart_entry_path(const SetupHost& host);

// `program` as the first word of a desktop entry's Exec value: in double quotes with `"`, `` ` ``,
// `$` and `\` escaped, and the backslashes of that escaping doubled again for the file's own
// string escapes. Control characters, text that is not UTF-8 and "%" (which desktops cannot start
// from an entry) are an error.
Result<std::string> desktop_exec_word(const std::filesystem::path& program);
// The program an Exec value starts (the first word, its quoting and escapes undone); nothing when
// the value cannot be read.
std::optional<std::string> desktop_exec_program(std::string_view exec_value);

// The entry for `program`.
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

// True when the entry exists, is a regular file, starts this executable and is not switched off
// (Hidden=true or X-GNOME-Autostart-enabled=false). Reads one small file.
bool login_item_status(const SetupHost& host);

// On writes the entry (atomically); off removes it. Refused unless the application runs from an
// installed location. Errors carry no kind.
Status login_item_set_enabled(const SetupHost& host, bool on);

}  // namespace vidovo
