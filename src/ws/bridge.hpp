// The page's websockets to daemons: opening one, its events on the page's channel, and its limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/ws_queue.hpp"
#include "shell/shell.hpp"
#include "targets/targets.hpp"

namespace vidovo {

// A message to the page on a socket's `onEvent` channel.
//
// Binary messages are terminal output, so they reach the page as text decoded once here: the page's
// JSON reader hands it to the terminal widget as it is, with no Base64 and no copying byte by byte in
// script. A UTF-8 sequence cut between two messages is completed from the next one; bytes that are
// not UTF-8 become U+FFFD, as the widget's own decoder would draw them.
struct WsEvent {
    enum class Kind { open, binary, text, close };
    Kind kind = Kind::open;
    // binary: the output decoded from UTF-8; text: the message; close: the reason.
    std::string value;
    // binary and text: how many of the daemon's bytes it carries, the unit the page acknowledges in.
    std::uint64_t bytes = 0;

    // {"kind":"open"}, {"kind":"binary","data":...,"bytes":...}, {"kind":"text","data":...,"bytes":...}
    // or {"kind":"close","reason":...}, "kind" first.
    shell::Value to_json() const;
    bool operator==(const WsEvent&) const = default;
};

// Turns a socket's binary messages into text, carrying a UTF-8 sequence cut at a message's end over
// to the next message.
class OutputDecoder {
public:
    std::string decode(std::string_view bytes);
    // What is left at the end of the output: U+FFFD for a sequence that never completed, else "".
    std::string finish();

private:
    std::string carry_;
};

// Messages from a daemon longer than this end the socket, and so do frames longer than the frame
// limit (`ws_frame_limit`, net/ws_frame_limit.hpp).
inline constexpr std::size_t ws_message_limit = 64u << 20;

// Output that has already arrived when a message is read is sent to the page together with it, up to
// this much: handing a message to the page costs about as much as drawing tens of kilobytes, so a
// flood goes over in large pieces, while a lone message (a key's echo) goes at once.
inline constexpr std::uint64_t ws_output_batch = 1u << 20;

// Messages the page has not yet acknowledged (`ws_ack`), binary and text alike: above this the pump
// stops reading the daemon, whose sends then wait, so however much a remote program prints nothing
// is dropped, and whatever kind of message it sends, neither this process nor the page piles it up.
inline constexpr std::uint64_t ws_unacked_limit = 2u << 20;

// The receive buffer of a socket's connection. The kernel would otherwise grow it to what loopback
// allows (tens of MiB), and a daemon's output would pile up there unread once the page is behind, so
// that a key's echo waited behind all of it: the acknowledgements above are what hold a flood back.
inline constexpr int ws_receive_buffer = 256 * 1024;

// The same where the daemon is on this computer (its own port, or its connection service's, which
// carries the account computers' terminals): on loopback a round trip takes microseconds, so a small
// window costs no speed there. With the segment limit below it keeps the daemon's own send buffer
// small, which is where a flood waits once the page is behind: a sender sizes that buffer by its
// segments, twice its congestion window's worth, and the window grows while more segments are let
// out at once.
inline constexpr int ws_loopback_receive_buffer = 64 * 1024;

// The largest segment this side asks the daemon to send. Over loopback a segment is otherwise 64 KiB,
// and the send buffer sized by such segments reaches the system's limit (4 MiB), all of it output a
// key's echo waits behind. A segment 1 KiB under 16 KiB still fills its block with the kernel's own
// overhead added; a real link's segments are smaller anyway.
inline constexpr int ws_segment_limit = 15 * 1024;

// The message that ends a socket's channel in place of output that cannot reach the page in time: a
// close with the failure as its reason. The pump then finds the channel gone and closes the
// connection, so no remote shell stays open behind a terminal that shows it closed.
shell::Value ws_undelivered_close(const std::string& failure);

struct AppState;

// The command `ws_open`: connects to the websocket at `path` of the daemon that `target` names
// (after the connect gate for "connect:" targets), registers it in `state.ws_sockets` and starts its
// pump on the calling task's executor; answers the new socket id. {"kind":"open"} goes out on
// `on_event` before the answer, and exactly one {"kind":"close"} when the pump ends: on `ws_close`,
// the daemon's close or a failure, or once the page that opened the socket is gone; after `ws_close`
// or the page's going the connection is dropped within the close limit (`WsTimings`). Errors are whole
// command-error texts; a failed open registers nothing and sends nothing. The pump reads the daemon
// only while at most `ws_unacked_limit` bytes of its messages are unacknowledged.
boost::asio::awaitable<Result<std::uint64_t>> ws_open(AppState& state, Result<DaemonTarget> target, std::string path,
                                                      shell::ChannelPtr on_event);

}  // namespace vidovo
