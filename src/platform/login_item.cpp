#include "platform/login_item.hpp"

#include <nlohmann/json.hpp>

#include "base/paths.hpp"

namespace vidovo {

namespace {

// This build does not carry the background helper yet; both operations say so instead of
// pretending to have registered something.
Error helper_missing() { return make_error("", "the background helper is not available in this build yet"); }

}  // namespace

HelperStatus gather_helper_status() {
    HelperStatus status;
    status.status = "unsupported";
    if (auto exe = executable_path()) status.app_path = path_text(*exe);
    return status;
}

std::string helper_status_json(const HelperStatus& status) {
    auto optional_json = [](const auto& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    const nlohmann::ordered_json record{
        {"status", status.status},
        {"running", status.running},
        {"program", optional_json(status.program)},
        {"pid", optional_json(status.pid)},
        {"app_has_helper", status.app_has_helper},
        {"app_path", optional_json(status.app_path)},
        {"app_in_protected_folder", optional_json(status.app_in_protected_folder)},
    };
    // Texts from other programs may hold broken UTF-8; replace it rather than fail the report.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status turn_on_helper() { return helper_missing(); }

Status set_helper_registered(bool) { return helper_missing(); }

void open_login_items_settings() {
    // No desktop has a page for this build's login entry to open; doing nothing is the honest answer.
}

}  // namespace vidovo
