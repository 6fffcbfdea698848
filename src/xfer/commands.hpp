// The file transfer commands: `files_upload`, `files_download` and `transfer_cancel`.
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> xfer_commands();

}  // namespace vidovo
