#include "net/ws_queue.hpp"

#include "base/base64.hpp"

namespace vidovo {

std::pair<WsSender, WsReceiver> ws_queue() { return channel<WsOutgoing>(); }

Status ws_send(WsSockets& sockets, std::uint64_t id, const std::string& kind, const std::string& data) {
    const Error closed{"", "socket closed"};
    std::optional<WsSender> sender;
    {
        std::lock_guard lock(sockets.mutex);
        auto it = sockets.sockets.find(id);
        if (it == sockets.sockets.end()) return closed;
        sender.emplace(it->second.queue);
    }
    WsOutgoing item;
    if (kind == "binary") {
        auto bytes = base64_decode(data);
        if (!bytes) return bytes.error();
        item = WsBinary{std::move(*bytes)};
    } else {
        item = WsText{data};
    }
    if (!sender->send(std::move(item))) return closed;
    return success();
}

void ws_ack(WsSockets& sockets, std::uint64_t id, std::uint64_t bytes) {
    std::lock_guard lock(sockets.mutex);
    auto it = sockets.sockets.find(id);
    if (it != sockets.sockets.end() && it->second.control.acknowledged) it->second.control.acknowledged(bytes);
}

void ws_close(WsSockets& sockets, std::uint64_t id) {
    std::lock_guard lock(sockets.mutex);
    auto it = sockets.sockets.find(id);
    if (it == sockets.sockets.end()) return;
    (void)it->second.queue.send(WsClose{});
    if (it->second.control.closing) it->second.control.closing();
}

}  // namespace vidovo
