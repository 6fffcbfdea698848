// The page's websockets to daemons: opening one, its events on the page's channel, and its limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/ws_queue.hpp"
#include "shell/shell.hpp"

namespace vidovo {

// A message to the page on a socket's `onEvent` channel.
struct WsEvent {
    enum class Kind { open, binary, text, close };
    Kind kind = Kind::open;
    // binary: the message's bytes in standard Base64; text: the message; close: the reason.
    std::string value;

    // {"kind":"open"}, {"kind":"binary","data":...}, {"kind":"text","data":...} or
    // {"kind":"close","reason":...}, "kind" first.
    shell::Value to_json() const;
    bool operator==(const WsEvent&) const = default;
};

// Messages from a daemon longer than this end the socket, and so do frames longer than the frame
// limit.
inline constexpr std::size_t ws_message_limit = 64u << 20;
inline constexpr std::size_t ws_frame_limit = 16u << 20;

struct AppState;

// The command `ws_open`: connects to the websocket at `path` of the daemon that target `ip` names
// (after the connect gate for "connect:" targets), registers it in `state.ws_sockets` and starts its
// pump on the calling task's executor; answers the new socket id. {"kind":"open"} goes out on
// `on_event` before the answer, and exactly one {"kind":"close"} when the pump ends: on `ws_close`,
// the daemon's close or a failure, or once the page that opened the socket is gone. Errors are
// whole command-error texts; a failed open registers nothing and sends nothing.
boost::asio::awaitable<Result<std::uint64_t>> ws_open(AppState& state, std::string ip, std::string path,
                                                      shell::ChannelPtr on_event);

}  // namespace vidovo
