#include "programs/commands.hpp"

#include "programs/child.hpp"
#include "programs/signin.hpp"
#include "programs/tailscale.hpp"
#include "programs/zv_locator.hpp"

namespace vidovo {
namespace {

struct LoginStartArgs {
    std::string email;
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("email", &LoginStartArgs::email),
                          arg::channel("onEvent", &LoginStartArgs::on_event, signin_undelivered)};
    }
};

struct LoginCodeArgs {
    std::string code;
    static auto fields() { return std::tuple{arg::field("code", &LoginCodeArgs::code)}; }
};

Task cmd_tailscale_status(Core& core, NoArgs) { co_return co_await tailscale_status(core.state.timings.tailscale); }

Task cmd_zv_status(Core&, NoArgs) { co_return co_await zv_status(find_zv_cli(), std::chrono::seconds(10)); }

Task cmd_login_start(Core& core, LoginStartArgs a) {
    auto started = login_start(core.runtime, core.state.timings.signin, find_zv_cli(), a.email,
                               [channel = std::move(a.on_event)](shell::Value event) {
                                   if (channel) channel->send(std::move(event));
                               });
    if (!started) co_return started.error();
    co_return shell::Value(nullptr);
}

Task cmd_login_code(Core&, LoginCodeArgs a) {
    auto handed = login_code(a.code);
    if (!handed) co_return handed.error();
    co_return shell::Value(nullptr);
}

Task cmd_login_cancel(Core&, NoArgs) {
    login_cancel();
    co_return shell::Value(nullptr);
}

}  // namespace

std::vector<Command> programs_commands() {
    return {
        async_command<NoArgs>("tailscale_status", cmd_tailscale_status),
        async_command<NoArgs>("zv_status", cmd_zv_status),
        async_command<LoginStartArgs>("login_start", cmd_login_start),
        async_command<LoginCodeArgs>("login_code", cmd_login_code),
        async_command<NoArgs>("login_cancel", cmd_login_cancel),
    };
}

}  // namespace vidovo
