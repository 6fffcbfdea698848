// The stream viewer's commands: starting, steering and stopping a stream (`stream_start`,
// `stream_command`, `stream_stop`), the viewer's report and setting (`stream_env`,
// `stream_set_client`), stream host setup (`stream_setup_status`, `stream_setup_enable`), and the
// voice and clipboard sessions (`helper_start`, `helper_stop`).
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> stream_commands();

}  // namespace vidovo
