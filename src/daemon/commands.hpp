// The daemon's commands: `daemon_call` (a request of the page to any daemon), `account_call` (the
// guarded account routes of this computer's daemon) and `account_join` (joining a home network
// through the `zv` tool).
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> daemon_commands();

}  // namespace vidovo
