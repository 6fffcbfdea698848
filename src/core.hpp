// The application core: the state every hook and command reaches, and the hooks the shell calls.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "runtime.hpp"
#include "shell/shell.hpp"
#include "tray.hpp"

namespace vidovo {

struct CoreOptions {
    // The process arguments, program path first.
    std::vector<std::string> args;
    // The second "zvstream-open" of an accepted deep link comes this long after the first.
    std::chrono::milliseconds link_repeat{1500};
    // How long the exit path waits for a cancelled sign-in.
    std::chrono::milliseconds signin_wait{2000};
    unsigned workers = Runtime::default_workers();
};

// Lets timers and tasks emit events while the application runs; after detach() emits are dropped.
class AppLink {
public:
    void attach(shell::App& app) {
        std::lock_guard lock(mutex_);
        app_ = &app;
    }
    void detach() {
        std::lock_guard lock(mutex_);
        app_ = nullptr;
    }
    // Emitting is safe from any thread; the lock only keeps the application from going away meanwhile.
    void emit(const std::string& event, shell::Value payload) {
        std::lock_guard lock(mutex_);
        if (app_) app_->emit(event, std::move(payload));
    }

private:
    std::mutex mutex_;
    shell::App* app_ = nullptr;
};

struct Core {
    explicit Core(CoreOptions opts) : options(std::move(opts)), runtime(options.workers) {}

    CoreOptions options;
    AppState state;
    AppLink link;
    // The managed TrayMenu: set once by setup_app when the status-bar item was built. Main thread.
    std::shared_ptr<TrayMenu> tray_menu;
    // Declared last so that it stops (and its tasks end) before the rest goes away.
    Runtime runtime;
};

// The command dispatcher: true when `invoke.command` is one of the application's commands (the call
// is then settled now or by a spawned task), false otherwise. Main thread.
bool invoke_handler(Core& core, const shell::Invoke& invoke);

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

namespace vidovo {
// The names of the application's commands, sorted, and whether one runs as a task.
std::vector<std::string_view> command_names();
bool command_is_async(std::string_view name);
}  // namespace vidovo
