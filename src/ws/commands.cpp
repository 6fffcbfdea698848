#include "ws/commands.hpp"

#include "net/ws_queue.hpp"
#include "targets/targets.hpp"
#include "ws/bridge.hpp"

namespace vidovo {
namespace {

struct WsOpenArgs {
    Result<DaemonTarget> target = DaemonTarget{};
    std::string path;
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::parsed("ip", &WsOpenArgs::target, parse_daemon_target),
                          arg::field("path", &WsOpenArgs::path),
                          arg::channel("onEvent", &WsOpenArgs::on_event, ws_undelivered_close)};
    }
};

struct WsSendArgs {
    std::uint64_t id = 0;
    std::string kind;
    std::string data;
    static auto fields() {
        return std::tuple{arg::field("id", &WsSendArgs::id), arg::field("kind", &WsSendArgs::kind),
                          arg::field("data", &WsSendArgs::data)};
    }
};

struct WsAckArgs {
    std::uint64_t id = 0;
    std::uint64_t bytes = 0;
    static auto fields() {
        return std::tuple{arg::field("id", &WsAckArgs::id), arg::field("bytes", &WsAckArgs::bytes)};
    }
};

struct WsCloseArgs {
    std::uint64_t id = 0;
    static auto fields() { return std::tuple{arg::field("id", &WsCloseArgs::id)}; }
};

Task cmd_ws_open(Core& core, WsOpenArgs a) {
    auto id = co_await ws_open(core.state, std::move(a.target), std::move(a.path), std::move(a.on_event));
    if (!id) co_return id.error();
    co_return shell::Value(*id);
}

Task answer_when_room(Result<WsSent> sent) {
    if (!sent) co_return sent.error();
    auto room = co_await ws_room(std::move(*sent));
    if (!room) co_return room.error();
    co_return shell::Value(nullptr);
}

// Not a coroutine: the message is queued here, as the dispatcher reads the call on the main thread,
// so messages go out in the order the page sent them; only the answer waits, until the socket has
// room for more (or the message is refused and taken off the queue, `WsInput`), so a page that waits
// for each answer never holds more than the socket's limit.
Task cmd_ws_send(Core& core, WsSendArgs a) {
    return answer_when_room(ws_send(*core.state.ws_sockets, a.id, a.kind, a.data));
}

Answer cmd_ws_ack(Core& core, const WsAckArgs& a) {
    ws_ack(*core.state.ws_sockets, a.id, a.bytes);
    return shell::Value(nullptr);
}

Answer cmd_ws_close(Core& core, const WsCloseArgs& a) {
    ws_close(*core.state.ws_sockets, a.id);
    return shell::Value(nullptr);
}

}  // namespace

std::vector<Command> ws_commands() {
    return {
        async_command<WsOpenArgs>("ws_open", cmd_ws_open),
        async_command<WsSendArgs>("ws_send", cmd_ws_send),
        sync_command<WsAckArgs>("ws_ack", cmd_ws_ack),
        sync_command<WsCloseArgs>("ws_close", cmd_ws_close),
    };
}

}  // namespace vidovo
