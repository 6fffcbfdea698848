// The application core: the state every hook and command reaches.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"
#include "core/tray.hpp"
#include "shell/shell.hpp"

namespace vidovo {

struct CoreOptions {
    // The process arguments, program path first.
    std::vector<std::string> args;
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
    explicit Core(CoreOptions opts, Services platform = {})
        : options(std::move(opts)), services(std::move(platform)), runtime(options.workers) {}

    CoreOptions options;
    // The desktop services, built at start-up (app/) or handed in by a test.
    Services services;
    // Its `timings` are the application's waits and limits; tests shorten them here.
    AppState state;
    AppLink link;
    // The managed TrayMenu: set once by setup_app when the status-bar item was built. Main thread.
    std::shared_ptr<TrayMenu> tray_menu;
    // Declared last so that it stops (and its tasks end) before the rest goes away.
    Runtime runtime;
};

}  // namespace vidovo
