// Facts about this computer for the page.
#pragma once

#include <nlohmann/json.hpp>

namespace vidovo {

// The running build's operating system as the page and the reports name it.
inline constexpr const char* os_name = "linux";

// Whether a session bus can be found without starting one (GLib would otherwise autolaunch one).
bool session_bus_known();

// {os, arch, session, desktop, appimage, uinput, keychain, elevated}: the running build's OS
// ("linux") and architecture, the session type and desktop (null when unset), whether APPIMAGE is
// set, whether /dev/uinput is writable, whether the Secret Service owns its name on the session bus
// (null without a bus) and whether the effective user is root. Never fails. Blocking (a D-Bus
// round trip): the blocking pool.
nlohmann::ordered_json platform_info();

}  // namespace vidovo
