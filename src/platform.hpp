// Facts about this computer for the page, and the `--self-check` report.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "names.hpp"

namespace vidovo {

// {os, arch, session, desktop, appimage, uinput, keychain, elevated}: the running build's OS
// ("linux") and architecture, the session type and desktop (null when unset), whether APPIMAGE is
// set, whether /dev/uinput is writable, whether the Secret Service owns its name on the session bus
// (null without a bus) and whether the effective user is root. Never fails; main thread.
// Whether a session bus can be found without starting one (GLib would otherwise autolaunch one).
bool session_bus_known();

nlohmann::ordered_json platform_info();

// The self-check object {app, appimage, os, viewer, viewer_searched, zv, zv_bundled}, members in
// ascending order: where the stream viewer and the `zv` tool are found.
nlohmann::json self_check();

// The same from given viewer candidates and located tool.
nlohmann::json self_check_of(const std::vector<std::filesystem::path>& viewer_candidates, const std::optional<ZvCli>& zv);

}  // namespace vidovo
