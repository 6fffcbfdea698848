// Commands that talk to the daemons, the terminal socket, the sign-in tool and the account.
#include "commands/bodies.hpp"
#include "connect/connect.hpp"
#include "daemon/account.hpp"
#include "programs/child.hpp"
#include "programs/signin.hpp"
#include "programs/tailscale.hpp"
#include "programs/zv_locator.hpp"
#include "ws/bridge.hpp"

namespace vidovo {

Task cmd_daemon_call(Core& core, DaemonCallArgs a) {
    co_return co_await daemon_call(core.state, *core.services.confirm, std::move(a.req));
}

Task cmd_direct_devices(Core& core, NoArgs) { co_return co_await direct_devices(core.state.timings); }

Task cmd_tailscale_status(Core& core, NoArgs) { co_return co_await tailscale_status(core.state.timings.tailscale); }

Task cmd_zv_status(Core&, NoArgs) { co_return co_await zv_status(find_zv_cli(), std::chrono::seconds(10)); }

Task cmd_ws_open(Core& core, WsOpenArgs a) {
    auto id = co_await ws_open(core.state, std::move(a.ip), std::move(a.path), std::move(a.on_event));
    if (!id) co_return id.error();
    co_return shell::Value(*id);
}

Answer cmd_ws_send(Core& core, const WsSendArgs& a) {
    auto sent = ws_send(*core.state.ws_sockets, a.id, a.kind, a.data);
    if (!sent) return sent.error();
    return shell::Value(nullptr);
}

Answer cmd_ws_close(Core& core, const WsCloseArgs& a) {
    ws_close(*core.state.ws_sockets, a.id);
    return shell::Value(nullptr);
}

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

Task cmd_account_call(Core& core, AccountCallArgs a) {
    auto answer = co_await account_call(core.state.timings, std::move(a.method), std::move(a.path), std::move(a.body));
    if (!answer) co_return answer.error();
    co_return std::move(*answer);
}

}  // namespace vidovo
