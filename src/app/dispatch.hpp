// The command dispatcher and the table of the application's commands.
#pragma once

#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "shell/shell.hpp"

namespace vidovo {

// The command dispatcher: true when `invoke.command` is one of the application's commands (the call
// is then settled now or by a spawned task), false otherwise. Main thread.
bool invoke_handler(Core& core, const shell::Invoke& invoke);

// The names of the application's commands, sorted, and whether one runs as a task.
std::vector<std::string_view> command_names();
bool command_is_async(std::string_view name);

}  // namespace vidovo
