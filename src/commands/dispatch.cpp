// The command table and its dispatch. Synchronous commands run here on the main thread and settle
// their call before the dispatcher returns; asynchronous ones become tasks of the runtime, which read
// their arguments first and settle the call when they end. Arguments are read in table order and the
// first bad one rejects the call before any work.
#include <algorithm>
#include <array>
#include <span>

#include "commands/dispatch.hpp"
#include "ws/bridge.hpp"
#include "daemon/account.hpp"
#include "base/args.hpp"
#include "connect/connect.hpp"
#include "core/core.hpp"
#include "daemon/daemon.hpp"
#include "files/files.hpp"
#include "programs/helpers.hpp"
#include "platform/local.hpp"
#include "programs/signin.hpp"
#include "platform/platform_info.hpp"
#include "stream/viewer.hpp"
#include "programs/tailscale.hpp"
#include "xfer/xfer.hpp"
#include "programs/child.hpp"

namespace vidovo {
namespace {

// Fixed records keep their field order on the way to the page.
using Answer = Result<shell::Value>;

// An argument of a command whose body is not in this build: read and checked all the same, so the
// page meets the same argument errors it will meet once the body lands.
enum class Arg { u64, u32, boolean, string, opt_string, object, opt_json, channel, helper_spec };
struct ArgSpec {
    std::string_view name;
    Arg kind;
};

using SyncBody = Answer (*)(Core&, const Args&);
using AsyncBody = asio::awaitable<Answer> (*)(Core&, const Args&);

struct Command {
    std::string_view name;
    bool async;
    SyncBody sync_body = nullptr;
    AsyncBody async_body = nullptr;
    std::vector<ArgSpec> later_args = {};  // for commands answered with not_in_build()
};

Error not_in_build() { return Error{"unsupported", "not available in this build yet"}; }

std::optional<Error> read_arg(const Args& a, const ArgSpec& spec) {
    auto check = [](const auto& r) -> std::optional<Error> {
        if (r) return std::nullopt;
        return r.error();
    };
    switch (spec.kind) {
        case Arg::u64: return check(a.u64(spec.name));
        case Arg::u32: return check(a.u32(spec.name));
        case Arg::boolean: return check(a.boolean(spec.name));
        case Arg::string: return check(a.string(spec.name));
        case Arg::opt_string: return check(a.optional_string(spec.name));
        case Arg::object: return check(a.object(spec.name));
        case Arg::opt_json: return check(a.optional_json(spec.name));
        case Arg::channel: return check(a.channel(spec.name));
        case Arg::helper_spec: return check(a.record<HelperSpec>(spec.name, "HelperSpec", decode_helper_spec));
    }
    return std::nullopt;
}

Answer read_later_args(const Args& a, std::span<const ArgSpec> specs) {
    for (const auto& spec : specs)
        if (auto error = read_arg(a, spec)) return *error;
    return not_in_build();
}

// --- bodies --------------------------------------------------------------------------------

asio::awaitable<Answer> cmd_ws_open(Core& core, const Args& a) {
    auto ip = a.string("ip");
    if (!ip) co_return ip.error();
    auto path = a.string("path");
    if (!path) co_return path.error();
    auto on_event = a.channel("onEvent");
    if (!on_event) co_return on_event.error();
    auto id = co_await ws_open(core.state, std::move(*ip), std::move(*path), std::move(*on_event));
    if (!id) co_return id.error();
    co_return shell::Value(*id);
}

Answer cmd_ws_send(Core& core, const Args& a) {
    auto id = a.u64("id");
    if (!id) return id.error();
    auto kind = a.string("kind");
    if (!kind) return kind.error();
    auto data = a.string("data");
    if (!data) return data.error();
    auto sent = ws_send(*core.state.ws_sockets, *id, *kind, *data);
    if (!sent) return sent.error();
    return shell::Value(nullptr);
}

Answer cmd_ws_close(Core& core, const Args& a) {
    auto id = a.u64("id");
    if (!id) return id.error();
    ws_close(*core.state.ws_sockets, *id);
    return shell::Value(nullptr);
}

Answer cmd_transfer_cancel(Core& core, const Args& a) {
    auto id = a.string("id");
    if (!id) return id.error();
    transfer_cancel(core.state, *id);
    return shell::Value(nullptr);
}

Answer cmd_tray_update(Core& core, const Args& a) {
    if (!core.tray_menu)
        return Error{"", "state not managed for field `items` on command `tray_update`. You must call `.manage()` "
                         "before using this command"};
    auto online = a.u32("online");
    if (!online) return online.error();
    auto total = a.u32("total");
    if (!total) return total.error();
    auto approvals = a.u32("approvals");
    if (!approvals) return approvals.error();
    auto streaming = a.optional_string("streaming");
    if (!streaming) return streaming.error();
    apply_tray_texts(*core.tray_menu->tray, tray_texts(*online, *total, *approvals, *streaming));
    return shell::Value(nullptr);
}

Answer cmd_local_home(Core&, const Args&) { return shell::Value(local_home()); }

Answer cmd_local_hostname(Core&, const Args&) { return shell::Value(local_hostname()); }

Answer cmd_notify_linux(Core&, const Args& a) {
    auto title = a.string("title");
    if (!title) return title.error();
    auto body = a.string("body");
    if (!body) return body.error();
    auto sent = notify_linux(*title, *body);
    if (!sent) return sent.error();
    return shell::Value(nullptr);
}

Answer cmd_stream_set_client(Core&, const Args& a) {
    auto path = a.string("path");
    if (!path) return path.error();
    auto refused = stream_set_client(*path);
    if (!refused) return refused.error();
    return shell::Value(nullptr);
}

Answer cmd_stream_env(Core&, const Args&) { return stream_env(); }

Answer cmd_platform_info(Core&, const Args&) { return platform_info(); }

Answer cmd_approver_info(Core&, const Args&) { return not_in_build(); }

asio::awaitable<Answer> cmd_zv_status(Core&, const Args&) { co_return co_await zv_status(); }

asio::awaitable<Answer> cmd_direct_devices(Core&, const Args&) { co_return co_await direct_devices(); }

asio::awaitable<Answer> cmd_tailscale_status(Core&, const Args&) { co_return co_await tailscale_status(); }

asio::awaitable<Answer> cmd_daemon_call(Core& core, const Args& a) {
    auto req = a.record<DaemonReq>("req", "DaemonReq", decode_daemon_req);
    if (!req) co_return req.error();
    co_return co_await daemon_call(core.state, std::move(*req));
}

asio::awaitable<Answer> cmd_login_start(Core& core, const Args& a) {
    auto email = a.string("email");
    if (!email) co_return email.error();
    auto channel = a.channel("onEvent");
    if (!channel) co_return channel.error();
    auto started = login_start(core.runtime, *email, [channel = *channel](shell::Value event) {
        if (channel) channel->send(std::move(event));
    });
    if (!started) co_return started.error();
    co_return shell::Value(nullptr);
}

asio::awaitable<Answer> cmd_login_code(Core&, const Args& a) {
    auto code = a.string("code");
    if (!code) co_return code.error();
    auto handed = login_code(*code);
    if (!handed) co_return handed.error();
    co_return shell::Value(nullptr);
}

asio::awaitable<Answer> cmd_login_cancel(Core&, const Args&) {
    login_cancel();
    co_return shell::Value(nullptr);
}

asio::awaitable<Answer> cmd_account_call(Core&, const Args& a) {
    auto method = a.string("method");
    if (!method) co_return method.error();
    auto path = a.string("path");
    if (!path) co_return path.error();
    auto body = a.optional_json("body");
    if (!body) co_return body.error();
    auto answer = co_await account_call(std::move(*method), std::move(*path), std::move(*body));
    if (!answer) co_return answer.error();
    co_return std::move(*answer);
}

// --- file transfer -----------------------------------------------------------------------

// A transfer's messages go to its per-call channel as they are made.
xfer::MessageOut channel_out(shell::ChannelPtr channel) {
    return [channel = std::move(channel)](const nlohmann::ordered_json& message) {
        if (channel) channel->send(message);
    };
}

asio::awaitable<Answer> cmd_files_upload(Core& core, const Args& a) {
    auto id = a.string("id");
    if (!id) co_return id.error();
    auto ip = a.string("ip");
    if (!ip) co_return ip.error();
    auto local_path = a.string("localPath");
    if (!local_path) co_return local_path.error();
    auto zaduzu_path = a.string("zaduzuPath");
    if (!zaduzu_path) co_return zaduzu_path.error();
    auto channel = a.channel("onEvent");
    if (!channel) co_return channel.error();
    co_await xfer::files_upload(core.runtime, core.state, std::move(*id), std::move(*ip), std::move(*local_path),
                                std::move(*zaduzu_path), channel_out(*channel));
    co_return shell::Value(nullptr);
}

asio::awaitable<Answer> cmd_files_download(Core& core, const Args& a) {
    auto id = a.string("id");
    if (!id) co_return id.error();
    auto ip = a.string("ip");
    if (!ip) co_return ip.error();
    auto zaduzu_path = a.string("zaduzuPath");
    if (!zaduzu_path) co_return zaduzu_path.error();
    auto local_dir = a.string("localDir");
    if (!local_dir) co_return local_dir.error();
    auto name = a.string("name");
    if (!name) co_return name.error();
    auto channel = a.channel("onEvent");
    if (!channel) co_return channel.error();
    co_await xfer::files_download(core.runtime, core.state, std::move(*id), std::move(*ip), std::move(*zaduzu_path),
                                  std::move(*local_dir), std::move(*name), channel_out(*channel));
    co_return shell::Value(nullptr);
}

asio::awaitable<Answer> cmd_capture_download(Core& core, const Args& a) {
    std::array<std::string, 5> v;
    const std::array<std::string_view, 5> names{"ip", "device", "id", "dest", "then"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto text = a.string(names[i]);
        if (!text) co_return text.error();
        v[i] = std::move(*text);
    }
    auto saved = co_await capture_download(core.runtime, core.state, v[0], v[1], v[2], v[3], v[4]);
    if (!saved) co_return saved.error();
    co_return std::move(*saved);
}

asio::awaitable<Answer> cmd_local_list(Core& core, const Args& a) {
    auto path = a.string("path");
    if (!path) co_return path.error();
    auto listed = co_await local_list(core.runtime, std::move(*path));
    if (!listed) co_return listed.error();
    co_return std::move(*listed);
}

// --- the table -----------------------------------------------------------------------------

Command sync_later(std::string_view name, std::vector<ArgSpec> args) { return {name, false, nullptr, nullptr, std::move(args)}; }
Command async_later(std::string_view name, std::vector<ArgSpec> args) { return {name, true, nullptr, nullptr, std::move(args)}; }

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = [] {
        std::vector<Command> t{
            {"daemon_call", true, nullptr, cmd_daemon_call},
            {"direct_devices", true, nullptr, cmd_direct_devices},
            {"tailscale_status", true, nullptr, cmd_tailscale_status},
            {"ws_open", true, nullptr, cmd_ws_open},
            {"ws_send", false, cmd_ws_send},
            {"ws_close", false, cmd_ws_close},
            {"tray_update", false, cmd_tray_update},
            {"local_home", false, cmd_local_home},
            {"local_hostname", false, cmd_local_hostname},
            {"notify_linux", false, cmd_notify_linux},
            {"transfer_cancel", false, cmd_transfer_cancel},
            {"stream_set_client", false, cmd_stream_set_client},
            {"stream_env", false, cmd_stream_env},
            {"approver_info", false, cmd_approver_info},
            async_later("stream_start", {{"ip", Arg::string}, {"preset", Arg::string}, {"device", Arg::string},
                                         {"name", Arg::opt_string}, {"display", Arg::opt_string},
                                         {"connectId", Arg::opt_string}}),
            sync_later("stream_stop", {{"pid", Arg::u32}}),
            sync_later("stream_command", {{"pid", Arg::u32}, {"command", Arg::object}}),
            async_later("stream_is_paired", {{"ip", Arg::string}, {"connectId", Arg::opt_string}}),
            async_later("stream_pair_status", {{"ip", Arg::string}, {"connectId", Arg::opt_string}}),
            async_later("stream_pair", {{"device", Arg::string}, {"ip", Arg::string}, {"force", Arg::boolean},
                                        {"connectId", Arg::opt_string}}),
            async_later("stream_unpair", {{"device", Arg::string}, {"ip", Arg::string}, {"connectId", Arg::opt_string}}),
            sync_later("stream_pair_cancel", {{"device", Arg::string}}),
            async_later("helper_start", {{"spec", Arg::helper_spec}}),
            sync_later("helper_stop", {{"id", Arg::u64}}),
            async_later("wol_send", {{"mac", Arg::string}, {"broadcast", Arg::opt_string}}),
            {"files_upload", true, nullptr, cmd_files_upload},
            {"files_download", true, nullptr, cmd_files_download},
            {"capture_download", true, nullptr, cmd_capture_download},
            {"local_list", true, nullptr, cmd_local_list},
            async_later("setup_install", {}),
            async_later("setup_status", {}),
            async_later("stream_setup_status", {}),
            async_later("stream_setup_enable", {}),
            async_later("local_network_request", {}),
            async_later("keychain_status", {}),
            {"zv_status", true, nullptr, cmd_zv_status},
            {"login_start", true, nullptr, cmd_login_start},
            {"login_code", true, nullptr, cmd_login_code},
            {"login_cancel", true, nullptr, cmd_login_cancel},
            async_later("account_join", {{"code", Arg::string}, {"name", Arg::opt_string}}),
            {"account_call", true, nullptr, cmd_account_call},
            async_later("zv_approver_add", {{"pubkey", Arg::string}, {"label", Arg::string}}),
            async_later("approver_decide", {{"ip", Arg::string}, {"id", Arg::string}, {"decision", Arg::string},
                                            {"remember", Arg::boolean}, {"signed", Arg::boolean}}),
            async_later("approver_reset", {}),
            sync_later("login_item_status", {}),
            sync_later("login_item_set_enabled", {{"on", Arg::boolean}}),
            sync_later("login_items_open", {}),
            sync_later("microphone_status", {}),
            sync_later("microphone_request", {}),
            sync_later("open_privacy_pane", {{"pane", Arg::string}}),
            {"platform_info", false, cmd_platform_info},
            sync_later("zvcode_installed", {}),
            sync_later("zvcode_open", {{"path", Arg::opt_string}}),
            sync_later("setup_add_computer_line", {{"os", Arg::string}, {"joinCode", Arg::opt_string}}),
        };
        std::sort(t.begin(), t.end(), [](const Command& x, const Command& y) { return x.name < y.name; });
        return t;
    }();
    return table;
}

const Command* find_command(std::string_view name) {
    const auto& table = command_table();
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const Command& c, std::string_view n) { return c.name < n; });
    return it != table.end() && it->name == name ? &*it : nullptr;
}

void settle(const shell::ResolverPtr& resolver, Answer answer) {
    if (!resolver) return;
    if (answer)
        resolver->resolve(std::move(*answer));
    else
        resolver->reject(answer.error().text());
}

asio::awaitable<void> run_async(Core& core, const Command& command, shell::Invoke invoke) {
    Args args(invoke);
    // An if, not a conditional expression: GCC 12 mishandles co_await inside one.
    if (command.async_body) {
        Answer answer = co_await command.async_body(core, args);
        settle(invoke.resolver, std::move(answer));
    } else {
        settle(invoke.resolver, read_later_args(args, command.later_args));
    }
}

}  // namespace

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& c : command_table()) names.push_back(c.name);
    return names;
}

bool command_is_async(std::string_view name) {
    const Command* c = find_command(name);
    return c && c->async;
}

bool invoke_handler(Core& core, const shell::Invoke& invoke) {
    const Command* command = find_command(invoke.command);
    if (!command) return false;
    if (command->async) {
        core.runtime.spawn(run_async(core, *command, invoke));
        return true;
    }
    Args args(invoke);
    settle(invoke.resolver, command->sync_body ? command->sync_body(core, args)
                                               : read_later_args(args, command->later_args));
    return true;
}

}  // namespace vidovo
