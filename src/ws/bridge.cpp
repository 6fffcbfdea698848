// The websocket bridge: `ws_open` and the pump of each open socket.
//
// A socket's pump is one task of three small coroutines on one strand that share the connection:
// the reader (daemon to page), the writer (the socket's queue to the daemon, one write at a time,
// and the close from this side) and the page watch. Whichever sees the end first ends the socket: its
// registry entry goes, the page gets the one close message, and the others wind down.
//
// The page's acknowledgements and its close reach the pump directly, not through the queue: a write
// to a daemon that reads only once its output is read (a shell's `cat` under a paste) waits for the
// reader, and the reader may be waiting for an acknowledgement. A close the page asked for, or a
// page that is gone, drops the connection within the close limit however the writes stand.
#include "ws/bridge.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "base/await.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "connect/connect.hpp"
#include "core/app_state.hpp"
#include "daemon/daemon.hpp"
#include "net/daemon_errors.hpp"
#include "net/http.hpp"
#include "net/turns.hpp"
#include "net/ws_frame_limit.hpp"

namespace vidovo {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

shell::Value WsEvent::to_json() const {
    shell::Value v = shell::Value::object();
    switch (kind) {
        case Kind::open:
            v["kind"] = "open";
            break;
        case Kind::binary:
            v["kind"] = "binary";
            v["data"] = value;
            v["bytes"] = bytes;
            break;
        case Kind::text:
            v["kind"] = "text";
            v["data"] = value;
            v["bytes"] = bytes;
            break;
        case Kind::close:
            v["kind"] = "close";
            v["reason"] = value;
            break;
    }
    return v;
}

shell::Value ws_undelivered_close(const std::string& failure) {
    return WsEvent{WsEvent::Kind::close, failure}.to_json();
}

std::string OutputDecoder::decode(std::string_view bytes) {
    std::string in;
    if (!carry_.empty()) {
        in = std::move(carry_) + std::string(bytes);
        carry_.clear();
        bytes = in;
    }
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Plain ASCII, the bulk of a terminal's output, is copied a run at a time.
        std::size_t run = i;
        while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
        out.append(bytes.substr(i, run - i));
        i = run;
        if (i == bytes.size()) break;
        const Utf8Step step = decode_utf8_at(bytes, i);
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (!step.valid && i + step.len == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
            carry_ = std::string(bytes.substr(i));  // the rest of this sequence comes in the next message
            break;
        }
        if (step.valid)
            out.append(bytes.substr(i, step.len));
        else
            out.append("\xEF\xBF\xBD");
        i += step.len;
    }
    return out;
}

std::string OutputDecoder::finish() {
    if (carry_.empty()) return {};
    carry_.clear();
    return "\xEF\xBF\xBD";
}

namespace {

using namespace asio::experimental::awaitable_operators;

// A websocket to a daemon, over a TCP stream that holds its frames to the frame limit.
using Socket = websocket::stream<FrameLimitedStream, false>;

// ----- opening ------------------------------------------------------------------------------

// Where a websocket URL points: the address to connect to, the Host header and the request target.
struct WsUrl {
    tcp::endpoint endpoint;
    std::string host;
    std::string target;
};

// Reads "ws://<IP literal>:<port><target>"; the base URLs of daemon targets are always of this form.
Result<WsUrl> parse_ws_url(std::string_view url) {
    auto parsed = http::parse_url(url, "ws://");
    if (!std::holds_alternative<http::Url>(parsed)) return make_error("unreachable", "invalid URL " + std::string(url));
    auto& where = std::get<http::Url>(parsed);
    return WsUrl{tcp::endpoint(where.address, where.port), std::move(where.host_header), std::move(where.target)};
}

// "http_<status>:<error>: <message>" from a refusal's status and body.
Error refusal_error(unsigned status, const std::string& body) {
    auto words = http::daemon_words(http::parse_json_body(body).value_or(nlohmann::json()));
    std::string message = std::move(words.message).value_or("");
    if (message.empty()) message = "zvd refused the connection (" + std::to_string(status) + ")";
    return make_error("http_" + std::to_string(status) + ":" + words.error.value_or(""), message);
}

// The opening handshake's request: exactly these headers, in this order.
void shape_handshake(websocket::request_type& req) {
    const std::string host(req[beast::http::field::host]);
    const std::string key(req[beast::http::field::sec_websocket_key]);
    req.clear();
    req.set(beast::http::field::host, host);
    req.set(beast::http::field::connection, "Upgrade");
    req.set(beast::http::field::upgrade, "websocket");
    req.set(beast::http::field::sec_websocket_version, "13");
    req.set(beast::http::field::sec_websocket_key, key);
}

// The largest segment a TCP socket announces when it connects (TCP_MAXSEG), which Asio has no name for.
class MaxSegment {
public:
    explicit MaxSegment(int bytes) : bytes_(bytes) {}
    template <class Protocol>
    int level(const Protocol&) const {
        return IPPROTO_TCP;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return TCP_MAXSEG;
    }
    template <class Protocol>
    const int* data(const Protocol&) const {
        return &bytes_;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof bytes_;
    }

private:
    int bytes_;
};

// TCP connection and opening handshake, both before the open's deadline; the TCP deadline covers the
// connection only, the websocket's handshake time-out the rest.
asio::awaitable<Result<Unit>> connect_socket(Socket& ws, const WsUrl& url,
                                             std::chrono::steady_clock::time_point deadline) {
    auto& tcp_stream = ws.next_layer().next_layer();
    // Before the connection, so that the window offered from the first segment fits the buffer and
    // that segment announces the largest the daemon may send. A socket that cannot be opened fails the
    // connection below with its own words.
    beast::error_code ignored;
    tcp_stream.socket().open(url.endpoint.protocol(), ignored);
    if (tcp_stream.socket().is_open()) {
        const int buffer = url.endpoint.address().is_loopback() ? ws_loopback_receive_buffer : ws_receive_buffer;
        tcp_stream.socket().set_option(asio::socket_base::receive_buffer_size(buffer), ignored);
        tcp_stream.socket().set_option(MaxSegment(ws_segment_limit), ignored);
    }
    tcp_stream.expires_at(deadline);
    auto [connect_ec] = co_await tcp_stream.async_connect(url.endpoint, use_tuple);
    if (connect_ec == beast::error::timeout) co_return http::daemon_timeout_error();
    // Beast's own words, where a request says "could not connect to zvd" (http::failure_error):
    // the page shows a websocket's failures as its client describes them.
    if (connect_ec) co_return make_error("unreachable", connect_ec.message());
    tcp_stream.expires_never();
    // A key typed while the last one is still unacknowledged goes at once instead of waiting for
    // that acknowledgement, which the daemon may hold back for tens of milliseconds.
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

    websocket::stream_base::timeout opening{};
    opening.handshake_timeout =
        std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    opening.idle_timeout = websocket::stream_base::none();
    opening.keep_alive_pings = false;
    ws.set_option(opening);
    ws.set_option(websocket::stream_base::decorator(shape_handshake));

    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, url.host, url.target, use_tuple);
    if (ec == beast::error::timeout) co_return http::daemon_timeout_error();
    if (ec == websocket::error::upgrade_declined) co_return refusal_error(res.result_int(), res.body());
    if (ec) co_return make_error("unreachable", ec.message());
    // No sub-protocol was asked for, so none may be chosen.
    if (res.count(beast::http::field::sec_websocket_protocol))
        co_return make_error("unreachable", "the server chose a sub-protocol that was not offered");
    co_return success();
}

// ----- the pump -----------------------------------------------------------------------------

struct Pump : std::enable_shared_from_this<Pump> {
    Pump(const asio::strand<asio::any_io_executor>& strand, WsReceiver rx, std::shared_ptr<WsInput> held,
         shell::ChannelPtr ch, std::shared_ptr<WsSockets> registry, const WsTimings& timings)
        : ws(strand),
          queue(std::move(rx)),
          input(std::move(held)),
          channel(std::move(ch)),
          sockets(std::move(registry)),
          wake(strand),
          resume(strand),
          page_timer(strand),
          page_check(timings.page_check),
          close_timer(strand),
          close_limit(timings.close_limit) {}

    // The socket's share of the process's descriptors, given back once its connection is closed.
    std::optional<http::Turn> turn;
    Socket ws;
    WsReceiver queue;
    std::shared_ptr<WsInput> input;  // what the queue holds, given back as it is written
    shell::ChannelPtr channel;
    std::shared_ptr<WsSockets> sockets;
    std::uint64_t id = 0;
    asio::steady_timer wake;    // cancelled when the queue has news
    asio::steady_timer resume;  // cancelled when an acknowledgement brings the output below its limit
    std::uint64_t unacked = 0;  // the daemon's bytes sent to the page and not yet acknowledged
    asio::steady_timer page_timer;
    const std::chrono::milliseconds page_check;
    asio::steady_timer close_timer;  // runs from the first ask to close until the connection is dropped
    const std::chrono::milliseconds close_limit;
    bool closing = false;
    bool ended = false;
    bool close_from_here = false;  // the writer sends a close frame once the socket has ended
    OutputDecoder decoder;

    // A pump torn down with its loop (the window quit with a terminal open) never ended: its entry
    // goes with it, as the words in the entry hold the pump's strand, which must not outlive the loop.
    ~Pump() {
        queue.set_waker({});  // nothing is left to wake
        take_entry();
        input->ended();
    }

    std::optional<WsEntry> take_entry() {
        std::lock_guard lock(sockets->mutex);
        auto it = sockets->sockets.find(id);
        if (it == sockets->sockets.end()) return std::nullopt;
        std::optional<WsEntry> entry(std::move(it->second));
        sockets->sockets.erase(it);
        return entry;
    }

    void acknowledged(std::uint64_t bytes) {
        unacked -= std::min(unacked, bytes);
        if (unacked <= ws_unacked_limit) resume.cancel();
    }

    // The socket ends within the close limit from the first call: by the writer once it reaches the
    // close (and the daemon answers it), else by dropping the connection, which also ends a write
    // the daemon has stopped taking.
    void close_within_limit() {
        if (closing) return;
        closing = true;
        close_timer.expires_after(close_limit);
        close_timer.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
            auto p = weak.lock();
            if (ec || !p) return;
            p->end("closed");
            p->drop_connection();
        });
    }

    // Ends the socket once: removes its registry entry, sends the close message, wakes the others.
    // With `send_close`, the writer closes the connection from this side within the close limit.
    void end(std::string reason, bool send_close = false) {
        if (ended) return;
        ended = true;
        close_from_here = send_close;
        if (send_close) close_within_limit();
        take_entry();  // dropped after the lock
        input->ended();
        if (std::string rest = decoder.finish(); !rest.empty())
            channel->send(WsEvent{WsEvent::Kind::binary, std::move(rest), 0}.to_json());
        channel->send(WsEvent{WsEvent::Kind::close, std::move(reason)}.to_json());
        wake.cancel();
        resume.cancel();
        page_timer.cancel();
    }

    void drop_connection() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};

std::string read_end_reason(const beast::error_code& ec) {
    if (ec == websocket::error::closed || ec == asio::error::eof) return "closed by remote";
    return ec.message();
}

// Whether more of the daemon's bytes have arrived: those in the socket, not the few the websocket
// layer may hold, so a batch may end early, and it waits at most for the rest of a message the
// daemon is in the middle of sending.
bool more_waiting(Socket& ws) {
    beast::error_code ec;
    return beast::get_lowest_layer(ws).socket().available(ec) > 0 && !ec;
}

asio::awaitable<void> read_loop(std::shared_ptr<Pump> p) {
    beast::flat_buffer buffer;
    // Output read but not yet sent to the page: it goes once nothing more has arrived, before any
    // other message, or when it is large enough.
    std::string batch;
    std::uint64_t batch_bytes = 0;
    const auto send_batch = [&] {
        if (batch_bytes == 0) return;
        p->channel->send_with_data(WsEvent{WsEvent::Kind::binary, {}, batch_bytes}.to_json(), std::move(batch));
        p->unacked += batch_bytes;
        batch.clear();
        batch_bytes = 0;
    };
    for (;;) {
        // While the page is behind, the daemon's bytes stay in its socket and its sends wait.
        while (p->unacked > ws_unacked_limit && !p->ended) {
            p->resume.expires_at(asio::steady_timer::time_point::max());
            co_await p->resume.async_wait(use_tuple);
        }
        if (p->ended) co_return;
        auto [ec, n] = co_await p->ws.async_read(buffer, use_tuple);
        (void)n;
        if (p->ended) co_return;
        if (ec) {
            send_batch();
            p->end(read_end_reason(ec));
            co_return;
        }
        if (!p->channel->alive()) {
            p->end("closed", true);
            co_return;
        }
        const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (p->ws.got_text()) {
            send_batch();
            p->channel->send(WsEvent{WsEvent::Kind::text, std::string(data), data.size()}.to_json());
            p->unacked += data.size();
        } else if (data.empty() && batch_bytes == 0) {
            p->channel->send(WsEvent{WsEvent::Kind::binary, {}, 0}.to_json());  // passed on as it came
        } else {
            batch += p->decoder.decode(data);
            batch_bytes += data.size();
            if (batch_bytes >= ws_output_batch || p->unacked + batch_bytes > ws_unacked_limit || !more_waiting(p->ws))
                send_batch();
        }
        buffer.clear();
        // A large message's room is not kept for the small ones that usually follow.
        if (buffer.capacity() > (1u << 20)) buffer.shrink_to_fit();
    }
}

asio::awaitable<void> write_loop(std::shared_ptr<Pump> p) {
    while (!p->ended) {
        std::optional<WsOutgoing> item = p->queue.try_pop();
        if (!item) {
            if (!p->queue.ended()) {
                p->wake.expires_at(asio::steady_timer::time_point::max());
                co_await p->wake.async_wait(use_tuple);
                continue;
            }
            item = WsClose{};
        }
        if (std::holds_alternative<WsClose>(*item)) {
            p->end("closed", true);
            break;
        }
        if (!p->input->begin()) continue;  // refused while it waited: none of it goes
        const bool text = std::holds_alternative<WsText>(*item);
        const std::string& data = text ? std::get<WsText>(*item).text : std::get<WsBinary>(*item).bytes;
        p->ws.text(text);
        auto [ec, n] = co_await p->ws.async_write(asio::buffer(data), use_tuple);
        (void)n;
        if (ec) {
            p->end("send failed");
            p->drop_connection();
            co_return;
        }
        p->input->written(ws_message_cost(*item));
    }
    if (!p->close_from_here) co_return;
    // A close frame without a status code; the daemon's answer is not waited for beyond the close
    // limit, and the outcome does not matter.
    const websocket::close_reason no_status;
    co_await p->ws.async_close(no_status, use_tuple);
    p->drop_connection();
}

// A socket whose page is gone (reloaded or closed) is closed, so no remote shell stays open unseen.
asio::awaitable<void> page_watch(std::shared_ptr<Pump> p) {
    for (;;) {
        p->page_timer.expires_after(p->page_check);
        co_await p->page_timer.async_wait(use_tuple);
        if (p->ended) co_return;
        if (!p->channel->alive()) {
            p->end("closed", true);
            co_return;
        }
    }
}

// The socket's pump: runs until all three of its parts have ended.
asio::awaitable<void> ws_pump(std::shared_ptr<Pump> p) { co_await (read_loop(p) && write_loop(p) && page_watch(p)); }

}  // namespace

asio::awaitable<Result<std::uint64_t>> ws_open(AppState& state, Result<DaemonTarget> target, std::string path,
                                               shell::ChannelPtr on_event) {
    // The path rule also refuses blanks and control bytes, which would break the request line.
    if (auto refused = check_daemon_path(path)) co_return *refused;
    // An upgrade is a GET of the route, so the routes daemon_call refuses are refused here too;
    // one that would need the person's confirmation is not opened as a socket at all.
    {
        DaemonReq upgrade;
        upgrade.method = std::string("GET");
        upgrade.path = path;
        const RouteVerdict verdict = judge_route(upgrade);
        if (verdict.kind == RouteVerdict::refuse) co_return verdict.refusal;
        if (verdict.kind == RouteVerdict::confirm)
            co_return Error{"forbidden", "RI Vidovo does not open a socket on a route that needs confirmation"};
    }
    if (!target) co_return target.error();
    // Reading the URL after the gate hides no error of it: a "connect:" base URL is always
    // 127.0.0.1, and the path has passed the path rule.
    auto base = co_await open_daemon_target(state.timings, *target);
    if (!base) co_return base.error();
    std::string url = std::move(base).value();
    if (auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
    url += path;
    auto where = parse_ws_url(url);
    if (!where) co_return where.error();

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto [tx, rx] = ws_queue();
    auto input = std::make_shared<WsInput>(state.timings.ws.input_stall);
    auto p = std::make_shared<Pump>(strand, std::move(rx), input, on_event, state.ws_sockets, state.timings.ws);
    // The open limit runs from here, after the gate, and the wait for a turn is part of it: the page
    // hears within the limit however long other sockets and requests hold the turns.
    const auto deadline = std::chrono::steady_clock::now() + state.timings.ws.open_limit;
    // Its connection holds a descriptor for as long as it is open: counted with the exchanges', so that
    // sockets and requests together keep the process within its limit.
    auto turn = co_await http::take_lasting_turn(deadline);
    if (auto* none = std::get_if<http::NoTurn>(&turn))
        co_return http::failure_error(http::not_sent(*none), http::Asked::daemon);
    p->turn.emplace(std::move(std::get<http::Turn>(turn)));
    auto opened = co_await connect_socket(p->ws, *where, deadline);
    if (!opened) co_return opened.error();

    p->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    p->ws.read_message_max(ws_message_limit);
    p->ws.auto_fragment(false);
    p->ws.next_layer().arm();

    p->id = next_ws_id(state);
    std::weak_ptr<Pump> weak = p;
    // Each hands its word to the pump's strand; none keeps the pump alive.
    const auto on_strand = [weak, strand](auto fn) {
        asio::post(strand, [weak, fn] {
            if (auto pump = weak.lock()) fn(*pump);
        });
    };
    WsControl control{
        [on_strand](std::uint64_t bytes) { on_strand([bytes](Pump& pump) { pump.acknowledged(bytes); }); },
        [on_strand] { on_strand([](Pump& pump) { pump.close_within_limit(); }); },
    };
    {
        std::lock_guard lock(state.ws_sockets->mutex);
        state.ws_sockets->sockets.emplace(p->id, WsEntry{std::move(tx), std::move(control), std::move(input)});
    }
    p->queue.set_waker([on_strand] { on_strand([](Pump& pump) { pump.wake.cancel(); }); });
    on_event->send(WsEvent{WsEvent::Kind::open, {}}.to_json());

    const std::uint64_t id = p->id;
    // A pump that fails ends its own socket, said to the page as a close, and nothing else.
    asio::co_spawn(strand, ws_pump(p), [p](std::exception_ptr error) {
        if (!error) return;
        log_task_failure(error);
        p->end("the connection failed inside RI Vidovo");
        p->drop_connection();
    });
    co_return id;
}

}  // namespace vidovo
