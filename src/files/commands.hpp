// The commands of this computer's files: `capture_download` (a stream capture saved or kept for a
// moment) and `local_list` (a folder listing).
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> files_commands();

}  // namespace vidovo
