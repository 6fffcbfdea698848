// The registry of the page's open websockets and their outgoing queues: what `ws_send` and
// `ws_close` put on a socket's queue, and the queue the socket's pump drains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace vidovo {

struct WsText {
    std::string text;
    bool operator==(const WsText&) const = default;
};
struct WsBinary {
    std::string bytes;
    bool operator==(const WsBinary&) const = default;
};
struct WsClose {
    bool operator==(const WsClose&) const = default;
};
// The page has drawn this many more bytes of the daemon's output: the pump may read that much more.
struct WsAck {
    std::uint64_t bytes = 0;
    bool operator==(const WsAck&) const = default;
};
using WsOutgoing = std::variant<WsText, WsBinary, WsClose, WsAck>;

// A socket's outgoing queue: its sending sides (the registry's and the commands' copies) and the
// one receiving side, held by the socket's pump.
using WsSender = Sender<WsOutgoing>;
using WsReceiver = Receiver<WsOutgoing>;

std::pair<WsSender, WsReceiver> ws_queue();

// The registry of open sockets: id -> sending side of its queue. Its lock is held only for a
// lookup, an insert or a removal, never while waiting.
struct WsSockets {
    std::mutex mutex;
    std::map<std::uint64_t, WsSender> sockets;
};

// Queues one message for socket `id`: with `kind` exactly "binary", `data` is standard Base64 of
// the bytes; any other kind sends `data` as text. Fails with "socket closed" (unknown id or ended
// pump; looked at first) or the Base64 decoder's message.
Status ws_send(WsSockets& sockets, std::uint64_t id, const std::string& kind, const std::string& data);

// Tells socket `id` that the page has drawn `bytes` more of its output; nothing happens for an
// unknown or ended socket. Never fails.
void ws_ack(WsSockets& sockets, std::uint64_t id, std::uint64_t bytes);

// Asks socket `id` to close; nothing happens for an unknown id. Never fails.
void ws_close(WsSockets& sockets, std::uint64_t id);

}  // namespace vidovo
