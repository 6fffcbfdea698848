#include "app/run.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/assets.hpp"
#include "app/capabilities.hpp"
#include "app/dispatch.hpp"
#include "app/hooks.hpp"
#include "app/links.hpp"
#include "app/modes.hpp"
#include "platform/linux_services.hpp"
#include "platform/local.hpp"
#include "vidovo/app_config.hpp"

namespace vidovo {
namespace {

constexpr std::size_t config_stack_size = 8 * 1024 * 1024;

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
shell::AppConfig app_context_on_large_stack(Core& core) {
    struct Job {
        Core* core;
        std::optional<shell::AppConfig> config;
        std::string failure;
    } job{&core, std::nullopt, {}};
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            j->config.emplace(app_context(*j->core));
        } catch (const std::exception& e) {
            j->failure = e.what();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, config_stack_size) != 0 ||
        pthread_create(&thread, &attr, body, &job) != 0)
        fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.config) fatal("error while creating the application configuration", job.failure);
    return std::move(*job.config);
}

}  // namespace

shell::AppConfig app_context(Core& core) {
    const auto& id = config::identity();
    const auto& w = config::main_window();
    shell::AppConfig c;
    c.app_id = std::string(id.identifier);
    c.product_name = std::string(id.product_name);
    c.version = std::string(id.package_version);
    c.window.label = std::string(w.label);
    c.window.title = std::string(w.title);
    c.window.path = std::string(w.page);
    c.window.width = w.width;
    c.window.height = w.height;
    c.window.min_width = w.min_width;
    c.window.min_height = w.min_height;
    c.window.center = w.center;
    c.window.resizable = w.resizable;
    c.window.visible = w.visible;
    c.window.decorations = w.decorations;
    c.scheme = std::string(id.scheme);
    c.host = std::string(id.host);
    auto icon = config::window_icon_png();
    c.window_icon_png.assign(icon.begin(), icon.end());
    c.window_state_file = std::string(id.window_state_file);

    c.serve = [csp = config::content_security_policy()](std::string_view path) {
        return assets::serve_asset(path, csp);
    };
    c.capability_check = check_capability;
    // This shell serves the page over its own scheme only, so there is no http asset host to allow.
    c.navigation_guard = [scheme = c.scheme](const std::string& url) {
        return navigation_allowed(url, scheme, std::nullopt);
    };
    c.invoke_handler = [&core](const shell::Invoke& invoke) { return invoke_handler(core, invoke); };
    c.setup = [&core](shell::App& app) { setup_app(core, app); };
    c.on_close_requested = [&core](shell::App& app, const std::string& label) {
        return hide_main_on_close(core, app, label);
    };
    c.on_run_event = [&core](shell::App& app, shell::RunEvent event) { on_run_event(core, app, event); };
    c.on_second_instance = [&core](shell::App& app, std::vector<std::string> args, std::string cwd) {
        handle_second_instance(core, app, args, cwd);
    };
    c.notification_text = [](const std::string& title, const std::string& body) {
        auto texts = notification_texts(title, body);
        return std::pair{std::move(texts.title), std::move(texts.body)};
    };
#ifdef VIDOVO_AUTOMATION
    const auto& args = core.options.args;
    if (std::find(args.begin(), args.end(), "--automation") != args.end()) {
        c.automation = true;
        c.automation_name = std::string(id.product_name);
    }
#endif
    return c;
}

void run_app(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (Mode mode = classify_mode(args); mode != Mode::normal) std::exit(run_mode(mode, args));

    switch (shell::claim_single_instance(std::string(config::identity().identifier), args)) {
        case shell::LaunchRole::run:
            break;
        case shell::LaunchRole::handed_on:
            std::exit(0);
        case shell::LaunchRole::not_taken:
            std::exit(1);
    }

    // Lives until the process ends: timers and tasks may still refer to it while the loop winds down.
    auto* core = new Core(CoreOptions{args}, linux_services());
    shell::AppConfig config = app_context_on_large_stack(*core);
    int code = shell::run(std::move(config), argc, argv);
    std::fflush(nullptr);
    // Worker threads may still run; ending here skips destructors that would race with them.
    std::_Exit(code);
}

}  // namespace vidovo
