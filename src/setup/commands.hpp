// The local setup's commands: setting up and starting the local daemon (`setup_install`,
// `setup_status`), the login item (`login_item_status`, `login_item_set_enabled`,
// `login_items_open`) and the line that adds another computer (`setup_add_computer_line`).
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> setup_commands();

}  // namespace vidovo
