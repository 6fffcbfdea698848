// The application core: the state every hook and command reaches.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"
#include "core/tray.hpp"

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

}  // namespace vidovo
