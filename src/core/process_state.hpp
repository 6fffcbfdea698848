// Process-wide state that the system names, each behind its own lock and reached only through
// these functions. No function here holds its lock while calling out.
#pragma once

#include <optional>
#include <string>

namespace vidovo {

// The application's resource folder, stored once by the setup hook; empty when unknown.
std::optional<std::string> resource_dir();
void set_resource_dir(std::optional<std::string> dir);

// True once the status-bar item and its menu exist; never goes back to false.
bool tray_ready();
void set_tray_ready();

}  // namespace vidovo
