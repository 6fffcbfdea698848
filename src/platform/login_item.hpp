// The background helper that runs the local daemon, as far as this build has one: its status
// record, its JSON form, and the operations of the `--helper` mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace vidovo {

// The background helper as seen from here.
struct HelperStatus {
    // "unsupported", "not_registered", "enabled", "requires_approval", "not_found" or "unknown".
    std::string status;
    bool running = false;
    std::optional<std::string> program;
    std::optional<std::uint32_t> pid;
    bool app_has_helper = false;
    std::optional<std::string> app_path;
    // "Desktop", "Documents", "Downloads" or "iCloud Drive" when the application lies there.
    std::optional<std::string> app_in_protected_folder;
    bool operator==(const HelperStatus&) const = default;
};

// The helper's status now. Blocking; never fails.
HelperStatus gather_helper_status();

// The record as compact JSON {status, running, program, pid, app_has_helper, app_path,
// app_in_protected_folder}, in that order.
std::string helper_status_json(const HelperStatus& status);

// Registers the helper after its checks. Errors carry no kind: their text is the message.
Status turn_on_helper();

// Registers (true) or unregisters (false) the helper. Errors carry no kind.
Status set_helper_registered(bool registered);

// Opens the desktop's page of programs started at login, where there is one; here nothing.
void open_login_items_settings();

}  // namespace vidovo
