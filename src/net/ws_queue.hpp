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
using WsOutgoing = std::variant<WsText, WsBinary, WsClose>;

// A socket's outgoing queue: its sending sides (the registry's and the commands' copies) and the
// one receiving side, held by the socket's pump.
using WsSender = Sender<WsOutgoing>;
using WsReceiver = Receiver<WsOutgoing>;

std::pair<WsSender, WsReceiver> ws_queue();

// What the page says to a socket that must not wait behind the messages queued for the daemon: a
// daemon that stops reading until its output is read would otherwise never see them. Each only
// hands the word to the socket's pump and never waits; either may be empty.
struct WsControl {
    // The page has drawn this many more bytes of the daemon's output: the pump may read that much more.
    std::function<void(std::uint64_t bytes)> acknowledged;
    // The page has asked to close: the socket ends within its close limit, written out or not.
    std::function<void()> closing;
};

struct WsEntry {
    WsSender queue;
    WsControl control;
};

// The registry of open sockets: id -> its queue's sending side and its control. Its lock is held
// only for a lookup, an insert or a removal, never while waiting.
struct WsSockets {
    std::mutex mutex;
    std::map<std::uint64_t, WsEntry> sockets;
};

// Queues one message for socket `id`: with `kind` exactly "binary", `data` is standard Base64 of
// the bytes; any other kind sends `data` as text. Fails with "socket closed" (unknown id or ended
// pump; looked at first) or the Base64 decoder's message.
Status ws_send(WsSockets& sockets, std::uint64_t id, const std::string& kind, const std::string& data);

// Tells socket `id` that the page has drawn `bytes` more of its output, ahead of anything queued;
// nothing happens for an unknown or ended socket. Never fails.
void ws_ack(WsSockets& sockets, std::uint64_t id, std::uint64_t bytes);

// Asks socket `id` to close: what was queued before goes first, as long as the daemon takes it
// within the socket's close limit. Nothing happens for an unknown id. Never fails.
void ws_close(WsSockets& sockets, std::uint64_t id);

}  // namespace vidovo
