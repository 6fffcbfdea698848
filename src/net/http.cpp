#include "net/http.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/await.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "net/turns.hpp"
#include "shell/json.hpp"

namespace vidovo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A completion condition for async_read and async_write: each socket call may move everything
// that is left, not asio's default 64 KiB at a time.
std::size_t all_at_once(const error_code& ec, std::size_t) { return ec ? 0 : std::numeric_limits<std::size_t>::max(); }
// An answer's head (status line and fields) may not be longer than this.
constexpr std::size_t head_limit = 64 * 1024;
// Far enough to be "no limit" for people, near enough that adding it to the clock cannot overflow.
constexpr std::chrono::hours longest_limit{24 * 365 * 100};

// ----- text rules ---------------------------------------------------------------------------------

bool is_tchar(char c) {
    return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Bytes that may not stand in a field value: controls other than tab, and DEL.
bool is_bad_value_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

bool is_field_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return is_bad_value_byte(static_cast<unsigned char>(c)); });
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar); }

namespace {

// ----- URLs ---------------------------------------------------------------------------------------

struct Url {
    asio::ip::address address;
    std::uint16_t port = 80;
    std::string host_header;  // the authority as written
    std::string target;       // sent byte for byte
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Hosts are IP literals only: the daemons are always named by address, and a client that never asks
// a name service cannot be sent elsewhere by one.
std::variant<Url, std::string> parse_url(std::string_view text) {
    constexpr std::string_view scheme = "http://";
    if (text.size() < scheme.size() || !ascii_iequals(text.substr(0, scheme.size()), scheme))
        return std::string("invalid URL: only http:// URLs are sent");
    std::string_view rest = text.substr(scheme.size());
    const auto authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    std::string_view host, port_text;
    bool has_port = false, bracketed = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::string("invalid URL: unclosed IPv6 host");
        host = authority.substr(1, close - 1);
        bracketed = true;
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::string("invalid URL: bad host");
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }

    Url url;
    error_code ec;
    // The parsers below go by inet_pton: dotted quads without leading zeros, no zones.
    if (bracketed) {
        if (host.find('%') != std::string_view::npos) return std::string("invalid URL: bad host");
        url.address = asio::ip::make_address_v6(std::string(host), ec);
    } else {
        url.address = asio::ip::make_address_v4(std::string(host), ec);
    }
    if (ec) return std::string("invalid URL: the host is not an IP address");
    if (has_port) {
        auto port = parse_port(port_text);
        if (!port) return std::string("invalid URL: bad port");
        url.port = *port;
    }
    url.host_header = std::string(authority);

    // The target goes out as it stands; only bytes that would end or split the request line are refused.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return std::string("invalid URL: the path holds a blank or a control character");
    if (target.empty())
        url.target = "/";
    else if (target.front() == '?')
        url.target = "/" + std::string(target);
    else
        url.target = std::string(target);
    return url;
}

// ----- an answer's head ---------------------------------------------------------------------------

// Takes out every header field (with its folded continuation lines) that holds a control byte other
// than tab. Such a field makes the whole answer unreadable to the HTTP parser; leaving it out lets
// the rest of the answer through. `head` runs from the status line to the blank line, inclusive.
std::string without_bad_fields(std::string_view head) {
    std::string out;
    out.reserve(head.size());
    const auto line_end = [&](std::size_t from) { return head.find("\r\n", from); };
    std::size_t pos = line_end(0) + 2;  // the status line is the parser's to judge
    out.append(head.substr(0, pos));
    while (pos < head.size()) {
        std::size_t end = line_end(pos);
        if (end == pos) break;  // the blank line
        // A field runs on over following lines that begin with a blank (obsolete folding).
        while (end + 2 < head.size() && (head[end + 2] == ' ' || head[end + 2] == '\t')) end = line_end(end + 2);
        const std::string_view field = head.substr(pos, end - pos);
        bool bad = false;
        for (std::size_t i = 0; i < field.size(); ++i) {
            const auto c = static_cast<unsigned char>(field[i]);
            if (c == '\r' && i + 1 < field.size() && field[i + 1] == '\n') {
                ++i;  // a folded line break
                continue;
            }
            if (is_bad_value_byte(c)) bad = true;
        }
        if (!bad) out.append(head.substr(pos, end + 2 - pos));
        pos = end + 2;
    }
    out.append("\r\n");
    return out;
}

// ----- idle connections ---------------------------------------------------------------------------

struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : stream(ex) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    // Set on the connection's strand when the awaiting task was cancelled (the socket is closed then).
    bool cancelled = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct PoolKey {
    std::uint64_t client;
    asio::ip::address address;
    std::uint16_t port;
    bool operator<(const PoolKey& o) const {
        return std::tie(client, address, port) < std::tie(o.client, o.address, o.port);
    }
};

// False when the peer closed (or sent something unasked) while the connection sat idle.
bool still_open(Connection& c) {
    if (c.buffer.size() != 0 || !c.stream.socket().is_open()) return false;
    char byte;
    const auto n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The idle keep-alive connections of one execution context, as a service of that context: the
// sockets then go away with the context that runs them, whatever the clients' lifetimes are.
class IdleConnections : public asio::execution_context::service {
public:
    using key_type = IdleConnections;
    static inline asio::execution_context::id id;

    explicit IdleConnections(asio::execution_context& context) : service(context) {}

    ConnectionPtr take(const PoolKey& key) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& list = it->second;
        ConnectionPtr found;
        // The most recently used first: it is the least likely to have been closed meanwhile.
        while (!found && !list.empty()) {
            Entry entry = std::move(list.back());
            list.pop_back();
            forget_one(key.client);
            if (still_open(*entry.connection)) found = std::move(entry.connection);
        }
        if (list.empty()) idle_.erase(it);
        return found;
    }

    // Keeps `connection` for `idle_for`; when the client has `limit` idle connections already, its
    // longest idle one is closed to make room.
    void put(const PoolKey& key, ConnectionPtr connection, std::chrono::milliseconds idle_for, std::size_t limit) {
        std::lock_guard lock(mutex_);
        if (limit == 0) return;
        while (idle_count_[key.client] >= limit) drop_oldest(key.client);
        ++idle_count_[key.client];
        Entry entry;
        entry.serial = ++last_serial_;
        entry.timer = std::make_unique<asio::steady_timer>(connection->stream.get_executor(), idle_for);
        // The handler runs only while the context (and so this service) lives.
        entry.timer->async_wait([this, key, serial = entry.serial](error_code ec) {
            if (!ec) expire(key, serial);
        });
        entry.connection = std::move(connection);
        idle_[key].push_back(std::move(entry));
    }

private:
    struct Entry {
        std::uint64_t serial = 0;
        ConnectionPtr connection;
        std::unique_ptr<asio::steady_timer> timer;
    };

    void expire(const PoolKey& key, std::uint64_t serial) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return;
        const auto dropped = std::erase_if(it->second, [&](const Entry& e) { return e.serial == serial; });
        for (std::size_t i = 0; i < dropped; ++i) forget_one(key.client);
        if (it->second.empty()) idle_.erase(it);
    }

    void forget_one(std::uint64_t client) {
        auto it = idle_count_.find(client);
        if (it != idle_count_.end() && --it->second == 0) idle_count_.erase(it);
    }

    // Closes the client's connection that has been idle longest (the lowest serial). Under the lock.
    void drop_oldest(std::uint64_t client) {
        auto oldest_list = idle_.end();
        for (auto it = idle_.lower_bound(PoolKey{client, {}, 0}); it != idle_.end() && it->first.client == client;
             ++it) {
            // Each list is in the order of putting: its front is its oldest.
            if (!it->second.empty() &&
                (oldest_list == idle_.end() || it->second.front().serial < oldest_list->second.front().serial))
                oldest_list = it;
        }
        if (oldest_list == idle_.end()) {
            idle_count_.erase(client);
            return;
        }
        oldest_list->second.erase(oldest_list->second.begin());
        if (oldest_list->second.empty()) idle_.erase(oldest_list);
        forget_one(client);
    }

    void shutdown() override {
        std::map<PoolKey, std::vector<Entry>> gone;
        std::lock_guard lock(mutex_);
        gone.swap(idle_);
        idle_count_.clear();
    }

    std::mutex mutex_;
    std::map<PoolKey, std::vector<Entry>> idle_;
    std::map<std::uint64_t, std::size_t> idle_count_;  // per client
    std::uint64_t last_serial_ = 0;
};

IdleConnections& idle_connections(const asio::any_io_executor& ex) {
    return asio::use_service<IdleConnections>(asio::query(ex, asio::execution::context));
}

// ----- one exchange -------------------------------------------------------------------------------

// The process (EMFILE) or the whole system (ENFILE) has no file descriptor left.
bool is_out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category());
}

Failure failure(FailureKind kind, std::string description, bool after_head = false) {
    return Failure{kind, std::move(description), after_head};
}

std::string describe(const error_code& ec) {
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return "connection closed before message completed";
    return ec.message();
}

// "8 MiB", "64 KiB" or "1000 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// A failed step of the exchange: `kind` is the step's own unless the task was cancelled or the
// request's time limit ran out.
Failure step_failure(const error_code& ec, bool cancelled, FailureKind kind, std::string_view what, bool after_head) {
    if (cancelled) return failure(FailureKind::cancelled, "request cancelled", after_head);
    if (ec == beast::error::timeout)
        return failure(FailureKind::timeout, std::string(what) + ": operation timed out", after_head);
    return failure(kind, std::string(what) + ": " + describe(ec), after_head);
}

}  // namespace

// What the copies of one client share: its settings and its name among the clients (its idle
// connections and its parties are its own).
struct Client::Pool {
    ClientSettings settings;
    std::uint64_t id;
};

Client::Client(ClientSettings settings) {
    // Settings are fixed in the program; a bad one is a broken invariant, not a runtime failure.
    if (settings.connect_timeout <= std::chrono::milliseconds::zero() ||
        settings.idle_timeout < std::chrono::milliseconds::zero() || !is_field_value(settings.user_agent))
        fatal("http client", "bad settings");
    static std::atomic<std::uint64_t> last_id{0};
    if (settings.exchanges_per_party == 0) fatal("http client", "bad settings");
    pool_ = std::make_shared<Pool>();
    pool_->settings = std::move(settings);
    pool_->id = ++last_id;
}

const ClientSettings& Client::settings() const { return pool_->settings; }

namespace {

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
    auto [error, value] = co_await asio::co_spawn(
        strand, std::move(work),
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
    bool fresh = false;  // the connection is still to be made
    std::optional<Turn> turn;  // this exchange's turn with its party, held until the body is read
};

}  // namespace

struct BodyReader::State {
    ConnectionPtr conn;
    bhttp::response_parser<bhttp::buffer_body> parser;
    PoolKey key;
    std::optional<steady::time_point> deadline;
    std::chrono::milliseconds idle_timeout{0};
    bool request_keep_alive = true;
    std::size_t body_limit = 0;
    std::size_t idle_limit = 0;
    bool finished = false;
    // Given back once the connection has gone idle (or closed), so the next waiter finds it idle.
    std::optional<Turn> turn;
    // Once set, the body's remaining bytes are read from the socket past the parser, which then
    // knows nothing of them: only a body of stated length, once nothing of it is left buffered.
    std::optional<std::uint64_t> raw_left;

    // The whole answer has been read: the connection goes back to the pool when it may be reused.
    void finish() {
        finished = true;
        if (!conn) return;
        if (parser.get().keep_alive() && request_keep_alive && conn->buffer.size() == 0) {
            conn->stream.expires_never();
            idle_connections(conn->stream.get_executor()).put(key, std::move(conn), idle_timeout, idle_limit);
        }
        conn.reset();
        turn.reset();
    }
};

BodyReader::BodyReader(std::unique_ptr<State> state) : s_(std::move(state)) {}
BodyReader::~BodyReader() = default;
bool BodyReader::done() const { return s_->finished; }

namespace {

// Every read of the body runs under the whole exchange's time limit.
beast::tcp_stream& stream_under_deadline(BodyReader::State& s) {
    auto& stream = s.conn->stream;
    if (s.deadline)
        stream.expires_at(*s.deadline);
    else
        stream.expires_never();
    return stream;
}

// Reads the next bytes of the body on the connection's strand.
asio::awaitable<HttpResult<std::size_t>> read_body_some(BodyReader::State& s, char* dest, std::size_t max) {
    auto& stream = stream_under_deadline(s);
    auto& body = s.parser.get().body();
    for (;;) {
        body.data = dest;
        body.size = max;
        body.more = true;
        auto [ec, n] = co_await bhttp::async_read_some(stream, s.conn->buffer, s.parser, use_tuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec == bhttp::error::body_limit) co_return body_too_long(s.body_limit);
        if (ec)
            co_return step_failure(ec, s.conn->cancelled, FailureKind::read, "error reading the answer's body", true);
        const std::size_t got = max - body.size;
        if (s.parser.is_done()) {
            s.finish();
            co_return got;
        }
        if (got > 0) co_return got;
    }
}

// Fills `dest` with the next bytes of the body on the connection's strand, ending early only with
// the body. Buffered bytes and any framing go through the parser; the rest of a body of stated
// length is read straight into `dest`.
asio::awaitable<HttpResult<std::size_t>> read_body_full(BodyReader::State& s, char* dest, std::size_t max) {
    auto& stream = stream_under_deadline(s);
    const auto failed = [&s](const error_code& ec) {
        if (ec == bhttp::error::body_limit) return body_too_long(s.body_limit);
        return step_failure(ec, s.conn->cancelled, FailureKind::read, "error reading the answer's body", true);
    };
    std::size_t got = 0;
    while (got < max) {
        if (!s.raw_left && s.conn->buffer.size() == 0 && !s.parser.chunked() && s.parser.content_length_remaining())
            s.raw_left = *s.parser.content_length_remaining();
        if (s.raw_left) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max - got, *s.raw_left));
            if (want > 0) {
                auto [ec, n] =
                    co_await asio::async_read(stream, asio::buffer(dest + got, want), all_at_once, use_tuple);
                got += n;
                *s.raw_left -= n;
                if (ec) co_return failed(ec);
            }
            if (*s.raw_left == 0) {
                s.finish();
                break;
            }
            continue;
        }
        if (s.parser.is_done()) {
            s.finish();
            break;
        }
        auto& body = s.parser.get().body();
        body.data = dest + got;
        body.size = max - got;
        body.more = true;
        auto [ec, n] = co_await bhttp::async_read_some(stream, s.conn->buffer, s.parser, use_tuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return failed(ec);
        got = max - body.size;
    }
    if (!s.finished && s.parser.is_done()) s.finish();
    co_return got;
}

// Waits until the socket has room for more bytes, under the exchange's time limit: the stream's
// own deadline covers only its own operations.
asio::awaitable<error_code> wait_writable(Connection& conn, const std::optional<steady::time_point>& deadline) {
    auto& socket = conn.stream.socket();
    // Waiting, done, or timed out. The watchdog runs on the connection's strand, as this does, and
    // touches the socket only while the wait is still on.
    enum class Wait { on, done, timed_out };
    auto state = std::make_shared<Wait>(Wait::on);
    std::optional<asio::steady_timer> watchdog;
    if (deadline) {
        watchdog.emplace(conn.stream.get_executor(), *deadline);
        watchdog->async_wait([state, &socket](const error_code& ec) {
            if (ec || *state != Wait::on) return;
            *state = Wait::timed_out;
            error_code ignored;
            socket.cancel(ignored);
        });
    }
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
    const bool timed_out = *state == Wait::timed_out;
    *state = Wait::done;
    if (watchdog) watchdog->cancel();
    if (timed_out) co_return beast::error::timeout;
    co_return ec;
}

bool is_socket_errno(int error) {
    switch (error) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case ECONNABORTED:
        case EBADF:
            return true;
        default:
            return false;
    }
}

// Sends a body that lies in a file with sendfile, piece by piece, waiting for room in the socket
// between calls. A file the kernel will not send that way goes through a buffer instead.
asio::awaitable<std::optional<Failure>> send_file_body(Connection& conn, Exchange& x) {
    const Request::FileBody& file = *x.file_body;
    auto& stream = conn.stream;
    auto& socket = stream.socket();
    const auto sending_failed = [&conn](const error_code& ec) {
        return step_failure(ec, conn.cancelled, FailureKind::send, "error sending request", false);
    };
    const auto file_failed = [](const std::string& why) {
        return failure(FailureKind::body_file, "error reading the request's body: " + why);
    };
    {
        error_code ec;
        socket.native_non_blocking(true, ec);
        if (ec) co_return sending_failed(ec);
    }
    constexpr std::size_t copy_piece = std::size_t{1} << 20;
    std::unique_ptr<char[]> copy;  // only once sendfile has refused the file
    const std::uint64_t piece = x.body_piece == 0 ? file.length : x.body_piece;
    for (std::uint64_t at = 0; at < file.length;) {
        const std::uint64_t len = std::min(piece, file.length - at);
        if (x.on_body_piece) x.on_body_piece(static_cast<std::size_t>(len));
        for (std::uint64_t sent = 0; sent < len;) {
            const std::uint64_t left = len - sent;
            if (copy) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, copy_piece));
                const ssize_t got = ::pread(file.fd, copy.get(), n, static_cast<off_t>(file.offset + at + sent));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) co_return file_failed(std::generic_category().message(errno));
                if (got == 0) co_return file_failed("the file ended before the body did");
                auto [ec, written] = co_await asio::async_write(
                    stream, asio::buffer(copy.get(), static_cast<std::size_t>(got)), all_at_once, use_tuple);
                if (ec) co_return sending_failed(ec);
                sent += written;
                continue;
            }
            auto offset = static_cast<off_t>(file.offset + at + sent);
            const ssize_t n = ::sendfile(socket.native_handle(), file.fd, &offset,
                                         static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
            if (n > 0) {
                sent += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) co_return file_failed("the file ended before the body did");
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                if (auto ec = co_await wait_writable(conn, x.deadline)) co_return sending_failed(ec);
                continue;
            }
            if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
                copy = std::make_unique_for_overwrite<char[]>(copy_piece);
                continue;
            }
            if (is_socket_errno(error)) co_return sending_failed(error_code(error, boost::system::system_category()));
            co_return file_failed(std::generic_category().message(error));
        }
        at += len;
    }
    co_return std::nullopt;
}

// Sends the head and then the body in its pieces.
asio::awaitable<std::optional<Failure>> send_request_bytes(Connection& conn, Exchange& x) {
    auto& stream = conn.stream;
    bhttp::request_serializer<bhttp::empty_body> serializer(x.message);
    {
        auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
        if (ec) co_return step_failure(ec, conn.cancelled, FailureKind::send, "error sending request", false);
    }
    if (x.file_body) co_return co_await send_file_body(conn, x);
    if (!x.body) co_return std::nullopt;
    const std::string& body = *x.body;
    const std::size_t piece = x.body_piece == 0 ? std::max<std::size_t>(body.size(), 1) : x.body_piece;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::size_t len = std::min(piece, body.size() - at);
        if (x.on_body_piece) x.on_body_piece(len);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(body.data() + at, len), all_at_once, use_tuple);
        if (ec) co_return step_failure(ec, conn.cancelled, FailureKind::send, "error sending request", false);
    }
    co_return std::nullopt;
}

// Talks on one connection, on that connection's strand: a Beast stream's own timer handlers and its
// operations may not run on two threads at once, and a runtime may run several. Answers once the
// answer's head has been read.
asio::awaitable<HttpResult<StreamedResponse>> talk(ConnectionPtr conn, Exchange x) {
    auto& stream = conn->stream;
    if (x.fresh) {
        const auto connect_deadline = x.started + x.connect_timeout;
        const bool limited_by_request = x.deadline && *x.deadline <= connect_deadline;
        stream.expires_at(limited_by_request ? *x.deadline : connect_deadline);
        auto [ec] = co_await stream.async_connect(x.to, use_tuple);
        if (ec) {
            if (conn->cancelled) co_return failure(FailureKind::cancelled, "request cancelled");
            if (ec == beast::error::timeout)
                co_return limited_by_request
                    ? failure(FailureKind::timeout, "operation timed out")
                    : failure(FailureKind::connect, "error trying to connect: connection timed out");
            if (is_out_of_descriptors(ec))
                co_return failure(FailureKind::no_descriptors, "error trying to connect: " + ec.message());
            co_return failure(FailureKind::connect, "error trying to connect: " + ec.message());
        }
        error_code ignored;
        stream.socket().set_option(tcp::no_delay(true), ignored);
    }

    if (x.deadline)
        stream.expires_at(*x.deadline);
    else
        stream.expires_never();
    if (auto failed = co_await send_request_bytes(*conn, x)) co_return std::move(*failed);

    // The head is read up to its blank line first, so that fields the parser would refuse can be
    // left out before it sees them.
    std::size_t head_end = 0;
    for (std::size_t scanned = 0;;) {
        const std::string_view got(static_cast<const char*>(conn->buffer.data().data()), conn->buffer.size());
        const auto at = got.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
        if (at != std::string_view::npos) {
            head_end = at + 4;
            break;
        }
        if (got.size() > head_limit)
            co_return failure(FailureKind::read, "error reading the answer: header limit exceeded");
        scanned = got.size();
        auto [ec, n] = co_await stream.async_read_some(conn->buffer.prepare(16 * 1024), use_tuple);
        if (ec) co_return step_failure(ec, conn->cancelled, FailureKind::read, "error reading the answer", false);
        conn->buffer.commit(n);
    }
    {
        const std::string_view got(static_cast<const char*>(conn->buffer.data().data()), conn->buffer.size());
        std::string head = without_bad_fields(got.substr(0, head_end));
        if (head.size() != head_end) {
            head.append(got.substr(head_end));
            conn->buffer.clear();
            conn->buffer.commit(asio::buffer_copy(conn->buffer.prepare(head.size()), asio::buffer(head)));
        }
    }

    auto state = std::make_unique<BodyReader::State>();
    auto& parser = state->parser;
    parser.header_limit(static_cast<std::uint32_t>(2 * head_limit));  // the scan above already bounds it
    parser.body_limit(x.body_limit);
    if (x.message.method_string() == "HEAD") parser.skip(true);
    {
        auto [ec, n] = co_await bhttp::async_read_header(stream, conn->buffer, parser, use_tuple);
        // A stated length past the limit is refused with the head, before any of the body is read.
        if (ec == bhttp::error::body_limit) co_return body_too_long(x.body_limit);
        if (ec) co_return step_failure(ec, conn->cancelled, FailureKind::read, "error reading the answer", false);
    }

    StreamedResponse response;
    response.head_elapsed = steady::now() - x.started;
    response.status = parser.get().result_int();
    for (const auto& field : parser.get())
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (auto length = parser.content_length()) response.content_length = *length;

    state->conn = std::move(conn);
    state->key = x.key;
    state->deadline = x.deadline;
    state->idle_timeout = x.idle_timeout;
    state->request_keep_alive = x.message.keep_alive();
    state->body_limit = x.body_limit;
    state->idle_limit = x.idle_limit;
    if (x.turn) state->turn.emplace(std::move(*x.turn));
    if (parser.is_done()) state->finish();
    response.body = std::make_shared<BodyReader>(std::move(state));
    co_return response;
}

// Who the exchange is with: the computer a relay's route names, else the host and port.
PartyKey party_of(std::uint64_t client, const Url& url, std::string_view relay_route) {
    PartyKey party{client, url.address.to_string() + " " + std::to_string(url.port), {}};
    const std::string_view target = url.target;
    if (!relay_route.empty() && target.starts_with(relay_route)) {
        const auto rest = target.substr(relay_route.size());
        party.relayed = std::string(rest.substr(0, rest.find_first_of("/?")));
    }
    return party;
}

Failure not_sent(const NoTurn& why) {
    if (why.cancelled) return failure(FailureKind::cancelled, "request cancelled");
    const std::string open = std::to_string(why.running) + " open requests";
    return failure(FailureKind::not_sent, std::string(not_sent_prefix) + "this computer waited for one of its " + open +
                                              (why.party_full ? " to that computer" : "") +
                                              " to end, and none did in time");
}

// Checks and builds the request, picks a connection, and talks on it.
asio::awaitable<HttpResult<StreamedResponse>> exchange(std::shared_ptr<Client::Pool> pool, Request request) {
    const ClientSettings& settings = pool->settings;
    Exchange x;
    x.started = steady::now();
    if (request.timeout) {
        if (*request.timeout <= std::chrono::milliseconds::zero())
            co_return failure(FailureKind::timeout, "operation timed out");
        x.deadline = x.started + std::min<steady::duration>(*request.timeout, longest_limit);
    }
    x.connect_timeout = settings.connect_timeout;
    x.idle_timeout = settings.idle_timeout;
    x.idle_limit = settings.idle_limit;
    x.body_limit = request.body_limit;

    auto parsed = parse_url(request.url);
    if (auto* why = std::get_if<std::string>(&parsed)) co_return failure(FailureKind::url, *why);
    const Url& url = std::get<Url>(parsed);
    if (!is_token(request.method)) co_return failure(FailureKind::url, "builder error: invalid HTTP method");
    for (const auto& [name, value] : request.headers)
        if (!is_token(name) || !is_field_value(value))
            co_return failure(FailureKind::url, "builder error: invalid header field");

    auto& message = x.message;
    message.method_string(request.method);
    message.target(url.target);
    message.version(11);
    message.set(bhttp::field::host, url.host_header);
    message.set(bhttp::field::user_agent, settings.user_agent);
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    if (request.file_body) {
        if (request.file_body->fd < 0 || !request.file_body->owner)
            co_return failure(FailureKind::url, "builder error: no file for the body");
        x.file_body = std::move(request.file_body);
        message.content_length(x.file_body->length);
    } else if (request.shared_body) {
        x.body = std::move(request.shared_body);
    } else if (request.body) {
        x.body = std::make_shared<const std::string>(std::move(*request.body));
    }
    if (x.body) message.content_length(x.body->size());
    x.body_piece = request.body_piece;
    x.on_body_piece = std::move(request.on_body_piece);

    x.key = PoolKey{pool->id, url.address, url.port};
    x.to = tcp::endpoint(url.address, url.port);
    const PartyBounds bounds{settings.exchanges_per_party, settings.bulk_reserve};
    auto turn = co_await take_turn(party_of(pool->id, url, settings.relay_route), bounds, request.bulk, x.deadline);
    if (auto* none = std::get_if<NoTurn>(&turn)) co_return not_sent(*none);
    x.turn.emplace(std::move(std::get<Turn>(turn)));
    const auto executor = co_await asio::this_coro::executor;
    ConnectionPtr conn = idle_connections(executor).take(x.key);
    if (!conn) {
        conn = std::make_shared<Connection>(asio::make_strand(executor));
        x.fresh = true;
    }
    auto shared = conn;
    co_return co_await on_connection(shared, talk(std::move(conn), std::move(x)));
}

Failure thrown_failure(const boost::system::system_error& e) {
    // Awaiting in a task that was cancelled throws; the caller gets its failure as a value.
    if (e.code() == asio::error::operation_aborted) return failure(FailureKind::cancelled, "request cancelled");
    // The runtime could not make a descriptor of its own (a timer's, the reactor's).
    if (is_out_of_descriptors(e.code())) return failure(FailureKind::no_descriptors, e.what());
    return failure(FailureKind::send, e.what());
}

}  // namespace

asio::awaitable<HttpResult<std::size_t>> BodyReader::read_some(char* dest, std::size_t max) {
    if (s_->finished || max == 0) co_return std::size_t{0};
    try {
        co_return co_await on_connection(s_->conn, read_body_some(*s_, dest, max));
    } catch (const boost::system::system_error& e) {
        auto failed = thrown_failure(e);
        failed.after_head = true;
        co_return failed;
    }
}

asio::awaitable<HttpResult<std::size_t>> BodyReader::read(char* dest, std::size_t max) {
    if (s_->finished || max == 0) co_return std::size_t{0};
    try {
        co_return co_await on_connection(s_->conn, read_body_full(*s_, dest, max));
    } catch (const boost::system::system_error& e) {
        auto failed = thrown_failure(e);
        failed.after_head = true;
        co_return failed;
    }
}

asio::awaitable<HttpResult<StreamedResponse>> Client::open(Request request) const {
    auto pool = pool_;
    try {
        co_return co_await exchange(pool, std::move(request));
    } catch (const boost::system::system_error& e) {
        co_return thrown_failure(e);
    }
}

asio::awaitable<HttpResult<Response>> Client::send(Request request) const {
    auto opened = co_await open(std::move(request));
    if (auto* failed = std::get_if<Failure>(&opened)) co_return std::move(*failed);
    auto& streamed = std::get<StreamedResponse>(opened);
    // The parser holds the request's own limit.
    auto body = co_await read_whole_body(streamed, no_body_limit);
    if (auto* failed = std::get_if<Failure>(&body)) co_return std::move(*failed);
    Response response;
    response.status = streamed.status;
    response.headers = std::move(streamed.headers);
    response.body = std::move(std::get<std::string>(body));
    response.head_elapsed = streamed.head_elapsed;
    co_return response;
}

asio::awaitable<HttpResult<std::string>> read_whole_body(StreamedResponse& answer, std::size_t limit) {
    const auto stated = answer.content_length;
    if (stated && *stated > limit) co_return body_too_long(limit);
    BodyReader& reader = *answer.body;
    std::string body;
    // Growing the string clears what it adds. A body of stated length is read straight into its
    // place, so only its own bytes are cleared, once (at most `step` ahead of what has arrived, so
    // that a false length reserves nothing). Any other body comes in pieces through storage that is
    // not cleared, and only what arrived is copied.
    constexpr std::size_t step = std::size_t{16} << 20;
    constexpr std::size_t piece = 64 * 1024;
    std::unique_ptr<char[]> scratch;
    while (!reader.done()) {
        const std::size_t had = body.size();
        if (stated && had < *stated) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*stated - had, step));
            body.resize(had + want);
            auto got = co_await reader.read(body.data() + had, want);
            if (auto* failed = std::get_if<Failure>(&got)) co_return std::move(*failed);
            const auto n = std::get<std::size_t>(got);
            body.resize(had + n);
            if (n < want) break;  // fewer only at the end of the body
            continue;
        }
        if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(piece);
        auto got = co_await reader.read_some(scratch.get(), piece);
        if (auto* failed = std::get_if<Failure>(&got)) co_return std::move(*failed);
        const auto n = std::get<std::size_t>(got);
        if (n == 0) break;
        if (n > limit - had) co_return body_too_long(limit);
        body.append(scratch.get(), n);
    }
    co_return body;
}

Failure body_too_long(std::size_t limit) {
    return failure(FailureKind::too_long,
                   "the answer is longer than " + size_text(limit) + ", the most this request reads", true);
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
    for (const auto& [field, value] : headers)
        if (ascii_iequals(field, name)) return value;
    return std::nullopt;
}

Request build_request(std::string method, std::string url) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

void set_json_body(Request& request, const nlohmann::json& value) {
    request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const auto& field) { return ascii_iequals(field.first, "content-type"); });
    if (!typed) request.headers.emplace_back("content-type", "application/json");
}

void set_request_header(Request& request, std::string name, std::string value) {
    auto& headers = request.headers;
    auto last_same =
        std::find_if(headers.rbegin(), headers.rend(), [&](const auto& field) { return ascii_iequals(field.first, name); });
    // Right after the last field of that name; at the end when there is none.
    headers.emplace(last_same == headers.rend() ? headers.end() : last_same.base(), std::move(name), std::move(value));
}

std::optional<nlohmann::json> parse_json_body(std::string_view body, std::size_t max_values) {
    auto parsed = shell::read_json(body, {.max_values = max_values});
    if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::move(*value);
    return std::nullopt;
}

HttpResult<std::optional<nlohmann::json>> read_json_answer(std::string_view body, std::size_t max_values) {
    auto parsed = shell::read_json(body, {.max_values = max_values});
    if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::optional(std::move(*value));
    if (std::get<std::string>(parsed) == "more than " + std::to_string(max_values) + " values")
        return failure(
            FailureKind::too_long,
            "the answer holds more than " + std::to_string(max_values) + " values, the most this request reads", true);
    return std::optional<nlohmann::json>();
}

}  // namespace vidovo::http
