// The process after its entry: the command-line modes, then the application and its run loop.
#pragma once

#include "core/core.hpp"
#include "shell/shell.hpp"

namespace vidovo {

// Answers a command-line mode and exits, or builds the application and runs it until it ends;
// never returns. `argv` are the untouched process arguments.
[[noreturn]] void run_app(int argc, char** argv);

// The shell's configuration: identity, the main window, the page and its security policy, the
// capability check, the navigation guard, and the hooks bound to `core`.
shell::AppConfig app_context(Core& core);

}  // namespace vidovo
