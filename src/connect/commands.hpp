// The connect service's command: `direct_devices`, the account's computers as this computer's
// connect service lists them.
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> connect_commands();

}  // namespace vidovo
