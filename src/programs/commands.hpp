// The commands of the outside programs that are neither the daemon nor the viewer: sign-in through
// the `zv` tool (`login_start`, `login_code`, `login_cancel`), `tailscale_status` and `zv_status`.
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> programs_commands();

}  // namespace vidovo
