// The page's websockets to daemons: `ws_open`, `ws_send`, `ws_ack` (output drawn), `ws_close`.
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> ws_commands();

}  // namespace vidovo
