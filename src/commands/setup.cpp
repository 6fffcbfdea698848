// Local setup, the background helper and the login item.
#include "commands/bodies.hpp"
#include "setup/install.hpp"
#include "setup/login_item.hpp"
#include "setup/status.hpp"

namespace vidovo {

Task cmd_setup_install(Core& core, NoArgs) {
    // Built in the task, so it outlives every blocking step the run awaits.
    const SetupHost host = local_setup_host(core.state.timings);
    auto report = co_await setup_install(core.runtime, *core.services.confirm, host);
    if (!report) co_return std::move(report).error();
    co_return setup_report_json(*report);
}

Task cmd_setup_status(Core& core, NoArgs) {
    const SetupHost host = local_setup_host(core.state.timings);
    co_return co_await setup_status(core.runtime, host);
}

// The login item is one small file in the user's configuration folder: read and written on the
// main thread, as the page expects of these commands.
Answer cmd_login_item_status(Core& core, const NoArgs&) {
    return shell::Value(login_item_status(local_setup_host(core.state.timings)));
}

Answer cmd_login_item_set_enabled(Core& core, const LoginItemSetEnabledArgs& a) {
    auto done = login_item_set_enabled(local_setup_host(core.state.timings), a.on);
    if (!done) return std::move(done).error();
    return shell::Value(nullptr);
}

// Linux desktops have no common page of the programs started at login: say so rather than pretend
// to have opened one.
Answer cmd_login_items_open(Core&, const NoArgs&) {
    return make_error("unsupported",
                      "this desktop has no page of programs started at login; switch RI Vidovo's own entry "
                      "with Open at login in Settings");
}

}  // namespace vidovo
