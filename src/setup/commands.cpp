#include "setup/commands.hpp"

#include "setup/host.hpp"
#include "setup/install.hpp"
#include "setup/install_line.hpp"
#include "setup/login_item.hpp"
#include "setup/status.hpp"

namespace vidovo {
namespace {

struct LoginItemSetEnabledArgs {
    bool on = false;
    static auto fields() { return std::tuple{arg::field("on", &LoginItemSetEnabledArgs::on)}; }
};

struct SetupAddComputerLineArgs {
    std::string os;
    std::optional<std::string> join_code;
    static auto fields() {
        return std::tuple{arg::field("os", &SetupAddComputerLineArgs::os),
                          arg::field("joinCode", &SetupAddComputerLineArgs::join_code)};
    }
};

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

// The login item is a file in the user's folders: read and written on the blocking pool, never on
// the main thread, which a slow disk or a planted file must not hold.
Task cmd_login_item_status(Core& core, NoArgs) {
    auto read =
        core.runtime.blocking([timings = core.state.timings] { return login_item_status(local_setup_host(timings)); });
    co_return shell::Value(co_await std::move(read));
}

Task cmd_login_item_set_enabled(Core& core, LoginItemSetEnabledArgs a) {
    auto write = core.runtime.blocking(
        [timings = core.state.timings, on = a.on] { return login_item_set_enabled(local_setup_host(timings), on); });
    auto done = co_await std::move(write);
    if (!done) co_return std::move(done).error();
    co_return shell::Value(nullptr);
}

// Linux desktops have no common page of the programs started at login: say so rather than pretend
// to have opened one.
Answer cmd_login_items_open(Core&, const NoArgs&) {
    return make_error("unsupported",
                      "this desktop has no page of programs started at login; switch RI Vidovo's own entry "
                      "with Open at login in Settings");
}

Answer cmd_setup_add_computer_line(Core&, const SetupAddComputerLineArgs& a) {
    auto line = setup_add_computer_line(a.os, a.join_code);
    if (!line) return line.error();
    if (!*line) return shell::Value(nullptr);
    return shell::Value(std::move(**line));
}

}  // namespace

std::vector<Command> setup_commands() {
    return {
        async_command<NoArgs>("setup_install", cmd_setup_install),
        async_command<NoArgs>("setup_status", cmd_setup_status),
        async_command<NoArgs>("login_item_status", cmd_login_item_status),
        async_command<LoginItemSetEnabledArgs>("login_item_set_enabled", cmd_login_item_set_enabled),
        sync_command<NoArgs>("login_items_open", cmd_login_items_open),
        sync_command<SetupAddComputerLineArgs>("setup_add_computer_line", cmd_setup_add_computer_line),
    };
}

}  // namespace vidovo
