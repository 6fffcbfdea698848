// The hooks the shell calls: setup, the status-bar menu, closing, run events, second launches and
// deep links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "shell/shell.hpp"

namespace vidovo {

// The shell's setup hook: status-bar item, resource folder, start-hidden rule, launch deep links.
void setup_app(Core& core, shell::App& app);
void on_tray_menu_event(Core& core, shell::App& app, const std::string& item_id);
// The close hook: true (keep the window, now hidden) only for "main" while the status-bar item is
// built and shown by a status-notifier host.
bool hide_main_on_close(Core& core, shell::App& app, const std::string& window_label);
void on_run_event(Core& core, shell::App& app, shell::RunEvent event);
void handle_second_instance(Core& core, shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
void handle_open_url(Core& core, shell::App& app, std::string_view url);
// Un-minimises, shows and focuses the window "main"; each failure is ignored.
void show_main_window(shell::App& app);

}  // namespace vidovo
