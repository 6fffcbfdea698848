#include "daemon/commands.hpp"

#include "daemon/account.hpp"
#include "daemon/daemon.hpp"
#include "programs/zv_locator.hpp"

namespace vidovo {
namespace {

struct DaemonCallArgs {
    DaemonReq req;
    static auto fields() {
        return std::tuple{arg::record("req", &DaemonCallArgs::req, "DaemonReq", decode_daemon_req)};
    }
};

struct AccountCallArgs {
    std::string method;
    std::string path;
    json body;  // null when the page sent none
    static auto fields() {
        return std::tuple{arg::field("method", &AccountCallArgs::method), arg::field("path", &AccountCallArgs::path),
                          arg::any("body", &AccountCallArgs::body)};
    }
};

struct AccountJoinArgs {
    std::string code;
    std::optional<std::string> name;
    static auto fields() {
        return std::tuple{arg::field("code", &AccountJoinArgs::code), arg::field("name", &AccountJoinArgs::name)};
    }
};

Task cmd_daemon_call(Core& core, DaemonCallArgs a) {
    co_return co_await daemon_call(core.state, *core.services.confirm, std::move(a.req));
}

Task cmd_account_call(Core& core, AccountCallArgs a) {
    auto answer = co_await account_call(core.state.timings, std::move(a.method), std::move(a.path), std::move(a.body));
    if (!answer) co_return answer.error();
    co_return std::move(*answer);
}

Task cmd_account_join(Core& core, AccountJoinArgs a) {
    auto joined =
        co_await account_join(find_zv_cli(), std::move(a.code), std::move(a.name), core.state.timings.join_limit);
    if (!joined) co_return joined.error();
    co_return std::move(*joined);
}

}  // namespace

std::vector<Command> daemon_commands() {
    return {
        async_command<DaemonCallArgs>("daemon_call", cmd_daemon_call,
                                      [](const DaemonCallArgs& a) { return daemon_call_limit(a.req); }),
        async_command<AccountCallArgs>("account_call", cmd_account_call),
        async_command<AccountJoinArgs>("account_join", cmd_account_join),
    };
}

}  // namespace vidovo
