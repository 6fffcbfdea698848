// The core's command: `tray_update`, the status-bar menu's texts from the page's counts.
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> core_commands();

}  // namespace vidovo
