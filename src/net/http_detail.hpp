// What the pieces of the HTTP client share; only they include it (the client's users see
// net/http.hpp). The pieces, one concern each:
//   http_syntax.cpp     tokens, field values, URLs and an answer's head, as the client takes them
//   http_pool.cpp       the idle keep-alive connections
//   http_failures.cpp   how a failed step is told
//   http.cpp            one exchange: the request checked and sent, the answer's head read
//   http_file_body.cpp  a body that lies in a file, sent with sendfile
//   http_body.cpp       an answer's body, read after its head
//   http_messages.cpp   requests built and answers read, as values, for the client's users
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "base/await.hpp"
#include "net/http.hpp"
#include "net/turns.hpp"

namespace vidovo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using boost::system::error_code;

// A completion condition for async_read and async_write: each socket call may move everything
// that is left, not asio's default 64 KiB at a time.
inline std::size_t all_at_once(const error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// ----- heads (http_syntax.cpp) ---------------------------------------------------------------------

// Takes out every header field (with its folded continuation lines) that holds a control byte other
// than tab. Such a field makes the whole answer unreadable to the HTTP parser; leaving it out lets
// the rest of the answer through. `head` runs from the status line to the blank line, inclusive.
std::string without_bad_fields(std::string_view head);

// ----- idle connections (http_pool.cpp) ------------------------------------------------------------

struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : stream(ex) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    // Set on the connection's strand when the awaiting task was cancelled (the socket is closed then).
    bool cancelled = false;
    // Set when it is taken from the pool for a second exchange, which is then its last (see finish).
    bool reused = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Closes a connection's socket now, whoever else still holds the connection: its descriptor is free
// before its turn goes to the next exchange, which may open one of its own.
inline void close_socket(Connection& conn) {
    error_code ignored;
    conn.stream.socket().close(ignored);
}

// A connection is only ever reused for the party it was made for: through a relay, what one
// computer sends late or unasked may otherwise be read as another computer's answer.
struct PoolKey {
    std::uint64_t client;
    asio::ip::address address;
    std::uint16_t port;
    std::string relayed;  // PartyKey::relayed
    bool operator<(const PoolKey& o) const {
        return std::tie(client, address, port, relayed) < std::tie(o.client, o.address, o.port, o.relayed);
    }
};

// Whether an idle connection may carry another exchange: nothing is buffered, nothing has arrived
// unasked, and the peer has not closed it.
bool nothing_waiting(Connection& c);

// The idle keep-alive connections of one execution context, as a service of that context: the
// sockets then go away with the context that runs them, whatever the clients' lifetimes are.
class IdleConnections : public asio::execution_context::service {
public:
    using key_type = IdleConnections;
    static inline asio::execution_context::id id;

    explicit IdleConnections(asio::execution_context& context) : service(context) {}

    ConnectionPtr take(const PoolKey& key);

    // Keeps `connection` for `idle_for`; when the client has `limit` idle connections already, its
    // longest idle one is closed to make room, and likewise the process's longest idle one when the
    // process keeps its ceiling of them (idle_connection_ceiling).
    void put(const PoolKey& key, ConnectionPtr connection, std::chrono::milliseconds idle_for, std::size_t limit);

private:
    struct Entry {
        std::uint64_t serial = 0;
        ConnectionPtr connection;
        std::unique_ptr<asio::steady_timer> timer;
    };

    void expire(const PoolKey& key, std::uint64_t serial);
    void forget_one(std::uint64_t client);
    // Closes the connection that has been idle longest (the lowest serial) of `client`, or of all
    // clients when none is named. Under the lock.
    void drop_oldest(std::optional<std::uint64_t> client);
    void shutdown() override;

    std::mutex mutex_;
    std::map<PoolKey, std::vector<Entry>> idle_;
    std::map<std::uint64_t, std::size_t> idle_count_;  // per client
    std::size_t idle_total_ = 0;                       // over all clients
    std::uint64_t last_serial_ = 0;
};

IdleConnections& idle_connections(const asio::any_io_executor& ex);

// ----- failures (http_failures.cpp) ----------------------------------------------------------------

// The process (EMFILE) or the whole system (ENFILE) has no file descriptor left.
bool is_out_of_descriptors(const error_code& ec);

Failure failure(FailureKind kind, std::string description, bool after_head = false);

// A failed step of the exchange: `kind` is the step's own unless the task was cancelled or the
// request's time limit ran out.
Failure step_failure(const error_code& ec, bool cancelled, FailureKind kind, std::string_view what, bool after_head);

// An exception out of an exchange's task, as its failure.
Failure thrown_failure(const boost::system::system_error& e);

// ----- one exchange (http.cpp) ---------------------------------------------------------------------

// Runs `work` on the connection's strand. A cancellation of the awaiting task does not travel into
// the nested task (Boost 1.81 can hand it to a task that has already ended when the two run on
// different executors); it closes the connection's socket on its strand instead, which ends
// whatever the task waits for.
template <class T>
asio::awaitable<T> on_connection(const ConnectionPtr& conn, asio::awaitable<T> work) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    const auto strand = conn->stream.get_executor();
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Connection>(conn), strand](asio::cancellation_type) {
            asio::post(strand, [weak] {
                if (auto c = weak.lock()) {
                    c->cancelled = true;
                    error_code ignored;
                    c->stream.socket().close(ignored);
                }
            });
        });
    }
    auto [error, value] = co_await asio::co_spawn(strand, std::move(work),
                                                  asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
    if (slot.is_connected()) slot.clear();
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
}

// What one exchange needs besides its connection.
struct Exchange {
    PoolKey key;
    tcp::endpoint to;
    bhttp::request<bhttp::empty_body> message;  // the head; the body goes out after it as raw bytes
    std::shared_ptr<const std::string> body;
    std::optional<Request::FileBody> file_body;
    std::size_t body_piece = 0;
    std::function<void(std::size_t)> on_body_piece;
    steady::time_point started;
    std::optional<steady::time_point> deadline;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds idle_timeout;
    std::size_t body_limit;
    std::size_t idle_limit;
    bool fresh = false;        // the connection is still to be made
    std::optional<Turn> turn;  // this exchange's turn with its party, held until the body is read
};

// ----- an answer's body (http_body.cpp) ------------------------------------------------------------

struct BodyReader::State {
    // Given back once the connection has gone idle (or closed), so the next waiter finds it idle; the
    // first member, so that a reader dropped early closes its connection before the turn goes on.
    std::optional<Turn> turn;
    ConnectionPtr conn;
    bhttp::response_parser<bhttp::buffer_body> parser;
    PoolKey key;
    std::optional<steady::time_point> deadline;
    std::chrono::milliseconds idle_timeout{0};
    bool request_keep_alive = true;
    std::size_t body_limit = 0;
    std::size_t idle_limit = 0;
    bool finished = false;
    // Once set, the body's remaining bytes are read from the socket past the parser, which then
    // knows nothing of them: only a body of stated length, once nothing of it is left buffered.
    std::optional<std::uint64_t> raw_left;

    // The whole answer has been read: the connection goes back to the pool when it may be reused,
    // which an answer whose end was the connection's end, or that something unasked follows, rules out.
    //
    // So does the end of a second exchange. A daemon may send a second answer to a request unasked,
    // and when it comes while the next request waits, HTTP/1.1 cannot tell it from that request's
    // answer. The daemon's real answer to that request comes after it, whenever the daemon gets to
    // the request, so no look at the socket can rule it out: a third request would read it as its
    // own, and each request after that the answer before its own. Nothing comes before a fresh
    // connection's first answer but that answer, so only its second request can be answered by
    // something unasked; with no third, the real answer meets no request.
    void finish() {
        finished = true;
        if (!conn) return;
        if (!conn->reused && parser.get().keep_alive() && request_keep_alive && !parser.need_eof() &&
            nothing_waiting(*conn)) {
            conn->stream.expires_never();
            idle_connections(conn->stream.get_executor()).put(key, std::move(conn), idle_timeout, idle_limit);
        } else {
            close_socket(*conn);
        }
        conn.reset();
        turn.reset();
    }
};

// ----- a body from a file (http_file_body.cpp) -----------------------------------------------------

// Sends a body that lies in a file with sendfile, piece by piece, waiting for room in the socket
// between calls. A file the kernel will not send that way goes through a buffer instead.
asio::awaitable<std::optional<Failure>> send_file_body(Connection& conn, Exchange& x);

}  // namespace vidovo::http
