// The shell's hooks: setup, the status-bar menu, closing, exiting, deep links and second launches.
#include "app/hooks.hpp"

#include <algorithm>
#include <csignal>

#include <boost/asio/steady_timer.hpp>

#include "app/links.hpp"
#include "core/core.hpp"
#include "core/process_state.hpp"
#include "core/registries.hpp"
#include "vidovo/app_config.hpp"

namespace vidovo {

void show_main_window(shell::App& app) {
    app.unminimize_window("main");
    app.show_window("main");
    app.focus_window("main");
}

namespace {

// Hiding the main window is safe only while a status-notifier host shows the item: without one
// nothing could bring the window back.
bool status_item_shown(const Core& core) { return tray_ready() && core.tray_menu && core.tray_menu->tray->present(); }

}  // namespace

void setup_app(Core& core, shell::App& app) {
    core.link.attach(app);
    auto icon = config::tray_icon_png();
    auto tray = app.create_tray("main", {icon.begin(), icon.end()}, "RI Vidovo", tray_menu_items(),
                                [&core](shell::App& a, const std::string& id) { on_tray_menu_event(core, a, id); });
    if (tray) {
        if (!core.tray_menu) core.tray_menu = std::make_shared<TrayMenu>(TrayMenu{std::move(tray)});
        set_tray_ready();
    }
    set_resource_dir(app.resource_dir());

    // There is no launched-as-login-item event here: the autostart entry passes "--hidden".
    const auto& args = core.options.args;
    bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
    if (!(hidden && status_item_shown(core))) show_main_window(app);

    for (std::size_t i = 1; i < args.size(); ++i)
        if (is_deep_link_argument(args[i])) handle_open_url(core, app, args[i]);
}

void on_tray_menu_event(Core&, shell::App& app, const std::string& item_id) {
    if (item_id == "open") {
        show_main_window(app);
    } else if (item_id == "approvals") {
        show_main_window(app);
        app.emit("tray-open-approvals", nullptr);
    } else if (item_id == "stop") {
        app.emit("tray-stop-stream", nullptr);
    } else if (item_id == "quit") {
        app.exit(0);
    }
}

bool hide_main_on_close(Core& core, shell::App& app, const std::string& window_label) {
    if (window_label != "main" || !status_item_shown(core)) return false;
    app.save_window_state();
    app.hide_window("main");
    return true;
}

void on_run_event(Core& core, shell::App&, shell::RunEvent event) {
    if (event != shell::RunEvent::exit) return;
    if (auto signin = take_signin()) {
        signin->cancel.cancel();
        signin->task.wait_for(core.state.timings.signin_wait);
    }
    signal_children(SIGTERM, SIGINT);
    core.link.detach();
}

void handle_second_instance(Core& core, shell::App& app, const std::vector<std::string>& args, const std::string&) {
    show_main_window(app);
    for (std::size_t i = 1; i < args.size(); ++i)
        if (is_deep_link_argument(args[i])) handle_open_url(core, app, args[i]);
}

void handle_open_url(Core& core, shell::App& app, std::string_view url) {
    auto route = deep_link_route(url);
    if (!route) return;
    show_main_window(app);
    app.emit("zvstream-open", *route);
    // Said again a little later: a page that was still loading has registered its listener by then.
    auto timer = std::make_shared<asio::steady_timer>(core.runtime.executor(), core.state.timings.link_repeat);
    timer->async_wait([timer, &core, route = *route](const boost::system::error_code& ec) {
        if (!ec) core.link.emit("zvstream-open", route);
    });
}

}  // namespace vidovo
