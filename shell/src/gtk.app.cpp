// The application: its windows, the run loop, the exit path, the single-instance slot.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <glib-unix.h>

#include "guard.hpp"
#include "impl.hpp"
#include "shell/detail/instance.hpp"
#include "shell/detail/message.hpp"
#include "shell/detail/post.hpp"

namespace shell {

namespace impl {

namespace {

// Set by run() from before start() until the loop has ended, null otherwise. Posted callables look
// the application up here when they run instead of capturing it, so they must handle null.
AppImpl* g_running = nullptr;

// Held from claim_single_instance until run() ends.
std::unique_ptr<detail::InstanceServer>& instance_server() {
    static std::unique_ptr<detail::InstanceServer> server;
    return server;
}

// An empty path means persistence is off, and callers test for it before they read or write.
std::string window_state_path(const AppConfig& config) {
    if (config.window_state_file.empty() || config.app_id.empty()) return {};
    std::string result = glib::take_text(
        g_build_filename(g_get_user_config_dir(), config.app_id.c_str(), config.window_state_file.c_str(), nullptr));
    return result;
}

// GLib calls this from the main loop, not inside the signal handler itself, so it may run hooks,
// write files and use GTK.
gboolean on_termination_signal(gpointer) {
    // Logout and service managers end us with a signal; the exit path still runs.
    guarded("exit on a signal", [] {
        if (g_running) g_running->exit_now(0);
    });
    // The source stays installed: a repeated signal then ends in exit_now, which ignores it, and
    // run_loop can still remove the source by its id.
    return G_SOURCE_CONTINUE;
}

}  // namespace

AppImpl* running_app() { return g_running; }

AppImpl::AppImpl(AppConfig config) : config_(std::move(config)) {}

AppImpl::~AppImpl() = default;

Window* AppImpl::window(const std::string& label) const {
    for (const auto& w : windows_)
        if (w->label() == label) return w.get();
    return nullptr;
}

// Falls back to the first window when none is labelled "main"; null once all are closed.
Window* AppImpl::main_window() const {
    if (Window* main = window("main")) return main;
    return windows_.empty() ? nullptr : windows_.front().get();
}

namespace {

// Runs `action` on the window when there is one; answers whether there was.
bool act_on(Window* window, void (Window::*action)()) {
    if (window) (window->*action)();
    return window != nullptr;
}

}  // namespace

bool AppImpl::show_window(const std::string& label) { return act_on(window(label), &Window::show); }
bool AppImpl::hide_window(const std::string& label) { return act_on(window(label), &Window::hide); }
bool AppImpl::unminimize_window(const std::string& label) { return act_on(window(label), &Window::unminimize); }
bool AppImpl::focus_window(const std::string& label) { return act_on(window(label), &Window::focus); }

bool AppImpl::window_visible(const std::string& label) const {
    Window* w = window(label);
    return w && w->visible();
}

// Answers false both when persistence is off and when the write fails; only the failure is
// reported. The states come from the live windows, so this must run before they are destroyed.
bool AppImpl::save_window_state() {
    std::string path = window_state_path(config_);
    if (path.empty()) return false;
    // Entries of windows that are closed now stay as they were last saved.
    detail::WindowStates states = detail::read_window_states(path);
    for (const auto& w : windows_) states[w->label()] = w->state();
    if (auto error = detail::write_window_states(path, states)) {
        std::fprintf(stderr, "shell: cannot save the window state: %s\n", error->c_str());
        return false;
    }
    return true;
}

// The payload is turned into text once, on the calling thread; the windows are touched only in the
// posted part. Who listens is therefore decided at delivery, not when emit is called.
void AppImpl::emit(const std::string& event, Value payload) {
    std::string text = detail::json_text(payload);
    post([event, text = std::move(text)] {
        AppImpl* app = running_app();
        if (!app) return;
        for (const auto& w : app->windows_)
            if (w->listens_to(event)) w->deliver(Delivery{DeliveryKind::event, event, 0, text, {}});
    });
}

std::shared_ptr<Tray> AppImpl::create_tray(const std::string& id, const std::vector<std::uint8_t>& icon_png,
                                           const std::string& tooltip, const std::vector<TrayItem>& items,
                                           std::function<void(App&, const std::string&)> on_menu) {
    auto tray = make_status_item(*this, id, icon_png, tooltip, items, std::move(on_menu));
    // Only a weak reference is kept, so the caller's handle decides how long the item lives.
    // run_loop uses these references to release items that are still held at the end.
    if (tray) trays_.push_back(tray);
    return tray;
}

std::optional<std::string> AppImpl::resource_dir() const {
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    std::string folder(exe, static_cast<std::size_t>(n));
    folder.erase(folder.rfind('/'));
    // Installed as <prefix>/bin/<exe>: the resources are in <prefix>/lib/<app id>. Anywhere else
    // (a build folder, an unpacked bundle) they sit beside the executable.
    if (folder.size() > 4 && folder.ends_with("/bin") && !config_.app_id.empty()) {
        // For an executable in /opt/x/bin this gives /opt/x/lib/<app id>. When that is not a
        // folder, the executable's own folder is the answer.
        std::string installed = folder.substr(0, folder.size() - 4) + "/lib/" + config_.app_id;
        if (g_file_test(installed.c_str(), G_FILE_TEST_IS_DIR)) return installed;
    }
    return folder;
}

// Posting makes this callable from any thread, and from the setup hook too: the callable waits
// until the loop runs, so gtk_main_quit has a loop to end.
void AppImpl::exit(int code) {
    post([code] {
        if (AppImpl* app = running_app()) app->exit_now(code);
    });
}

// Main thread only. The flag is set before the hook runs, so a nested or repeated exit returns at
// once and the first code stands. The windows still exist during the hook and the save;
// gtk_main_quit only makes gtk_main return, and run_loop destroys them afterwards.
void AppImpl::exit_now(int code) {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    if (config_.on_run_event) guarded("exit hook", [&] { config_.on_run_event(*this, RunEvent::exit); });
    save_window_state();
    gtk_main_quit();
}

void AppImpl::close_window(const std::string& label) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w->label() == label; });
    if (it == windows_.end()) return;
    // Saved while the window is still in the list. When it was the last one, the save in exit_now
    // finds no windows and leaves this entry as written here.
    save_window_state();
    // Destroys the window, so pointers and references to it are dead from here on.
    windows_.erase(it);
    if (windows_.empty()) exit_now(0);
}

// Names starting with "plugin:" go to the shell's own commands and never reach the application's
// handler. Without a handler, every other command counts as not found.
void AppImpl::dispatch(Window& window, Invoke call, const json& scope) {
    ResolverPtr resolver = call.resolver;
    bool known = false;
    try {
        if (call.command.starts_with("plugin:"))
            known = handle_builtin(*this, window, call, scope);
        else
            known = config_.invoke_handler && config_.invoke_handler(call);
    } catch (const std::exception& e) {
        // A handler that throws answers its call with the reason rather than leaving it pending.
        std::fprintf(stderr, "shell: command %s failed: %s\n", call.command.c_str(), e.what());
        // A handler that had already answered before it threw keeps that answer, because a
        // resolver ignores later calls.
        resolver->reject(e.what());
        return;
    }
    if (!known) resolver->reject("Command " + call.command + " not found");
}

// The web context comes first because the window is built on it, and the saved state is read
// before the window so that it can be passed to the constructor. The setup hook comes last and so
// finds the window in place, though the loop is not running yet.
bool AppImpl::start() {
    context_ = make_web_context(*this);
    std::string state_path = window_state_path(config_);
    detail::WindowStates saved = state_path.empty() ? detail::WindowStates{} : detail::read_window_states(state_path);
    auto it = saved.find(config_.window.label);
    std::optional<detail::WindowState> state;
    // Without an entry for this label the state stays unset, and the window has only its
    // configuration to go by.
    if (it != saved.end()) state = it->second;
    windows_.push_back(std::make_unique<Window>(*this, config_.window, context_.get(), config_.automation, state));

    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        signal_sources_.push_back(g_unix_signal_add(sig, on_termination_signal, nullptr));
    if (config_.setup) guarded("setup hook", [&] { config_.setup(*this); });
    return true;
}

// Callables posted before this point have been waiting and can now run. Closing the queue right
// after the loop drops later ones, so none can reach the windows while they are torn down.
int AppImpl::run_loop() {
    detail::open_main_queue();
    gtk_main();
    detail::close_main_queue();
    for (guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();
    // GTK objects go while GTK is still whole; handles that product code keeps become inert.
    for (auto& weak : trays_)
        if (auto tray = weak.lock()) tray->release();
    // The windows go before the context, since each was given a plain pointer to it.
    windows_.clear();
    context_.reset();
    return exit_code_;
}

}  // namespace impl

LaunchRole claim_single_instance(const std::string& app_id, const std::vector<std::string>& args) {
    // The identifier names a folder, so a value that would lead elsewhere in the tree is refused.
    // The launch still goes ahead, just without a slot.
    if (app_id.empty() || app_id.find('/') != std::string::npos || app_id == "." || app_id == "..") {
        std::fprintf(stderr, "shell: no single-instance slot for the identifier \"%s\"\n", app_id.c_str());
        return LaunchRole::run;
    }
    std::string folder = detail::instance_folder(app_id);
    if (auto error = detail::make_private_folder(folder)) {
        std::fprintf(stderr, "shell: running without a single-instance slot: %s\n", error->c_str());
        return LaunchRole::run;
    }
    detail::Launch launch{args, {}};
    // With a null buffer getcwd allocates the text, hence the free. When it fails, the launch is
    // handed over with an empty working folder.
    if (char* cwd = getcwd(nullptr, 0)) {
        launch.cwd = cwd;
        std::free(cwd);
    }
    // The callback only posts, so the hook runs on the main thread whichever thread receives the
    // launch. One that arrives before the loop runs waits in the queue instead of being lost.
    auto claim = detail::claim_instance(folder, launch, [](detail::Launch later) {
        post([later = std::move(later)] {
            impl::AppImpl* app = impl::running_app();
            if (app && app->config().on_second_instance) app->config().on_second_instance(*app, later.args, later.cwd);
        });
    });
    switch (claim.outcome) {
        case detail::Claim::Outcome::first:
            // The server has to outlive this function, because the slot is held through it until
            // run() resets it.
            impl::instance_server() = std::move(claim.server);
            return LaunchRole::run;
        case detail::Claim::Outcome::handed_on:
            return LaunchRole::handed_on;
        case detail::Claim::Outcome::not_taken:
            std::fprintf(stderr, "shell: an instance runs already but did not take this launch: %s\n",
                         claim.error.c_str());
            return LaunchRole::not_taken;
        case detail::Claim::Outcome::failed:
            break;
    }
    std::fprintf(stderr, "shell: running without a single-instance slot: %s\n", claim.error.c_str());
    return LaunchRole::run;
}

int run(AppConfig config, int argc, char** argv) {
    // Both names are set before GTK starts, since GTK takes the program name into account when it
    // initialises.
    if (!config.app_id.empty()) g_set_prgname(config.app_id.c_str());
    if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "shell: cannot open the display\n");
        // Gives the slot up at once, so that a later launch is not handed to a process that is
        // about to end.
        impl::instance_server().reset();
        return 1;
    }
    // The application object outlives run(): worker threads may still hold it and post to it,
    // which does nothing once the queue is closed.
    static std::unique_ptr<impl::AppImpl> app;
    app = std::make_unique<impl::AppImpl>(std::move(config));
    // Set before start(), so that whatever looks up the running application during setup finds it.
    impl::g_running = app.get();
    int code = 1;
    if (app->start()) code = app->run_loop();
    impl::g_running = nullptr;
    impl::instance_server().reset();
    return code;
}

}  // namespace shell
