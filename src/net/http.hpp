// The HTTP/1.1 client of the native side (Boost.Beast on the runtime's Asio executor): pooled
// keep-alive connections per computer (a host and port, or a computer behind a relay), each carrying
// at most two exchanges (so that an answer a daemon sends unasked misleads at most one request:
// BodyReader::State::finish), a bound on the exchanges with each computer at once (net/turns.hpp),
// a deadline for every step and one for the whole exchange, interim answers read past
// (net/interim_answers.hpp), no proxies, and cancellation through the awaiting task's cancellation
// slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "net/turns.hpp"

namespace vidovo::http {

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{4000};
    // An idle pooled connection is closed after this long.
    std::chrono::milliseconds idle_timeout{30000};
    // At most this many idle connections are kept (over all hosts); the longest idle one goes first.
    std::size_t idle_limit = 256;
    std::string user_agent = "RI-Vidovo/0.1.0";
    // A target that begins with this is a relay's route to another computer, named by the segment
    // after it: that computer, not the relay's host and port, is the exchange's party. Empty: no
    // relay.
    std::string relay_route;
    // Whether an address (in its standard text form, without brackets) is this computer's own
    // besides the loopback ones, which always are: its daemon may answer only on its tailnet
    // address. An exchange with this computer (not through a relay) may take the turns other
    // computers leave to it (net/turns.hpp). Unset: the loopback addresses only.
    std::function<bool(std::string_view address)> is_this_computer;
    // At most this many exchanges with one party (a host and port, or a computer behind a relay) run
    // at once, each on a connection of its own; more wait, under their time limits, until one ends.
    // Bulk exchanges leave the last `bulk_reserve` of them to the others: a transfer at full width
    // (32 workers) leaves room for the page's requests. All the clients' exchanges together stay
    // under the process's ceiling as well (net/turns.hpp).
    std::size_t exchanges_per_party = 48;
    std::size_t bulk_reserve = 16;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer read whole into memory (a JSON answer, an error's text) may not be longer than this; a
// longer one is refused before it is held. Bodies that are streamed elsewhere (a file's bytes) are
// bounded by their reader instead and ask for `no_body_limit`.
inline constexpr std::size_t whole_answer_limit = std::size_t{8} << 20;
inline constexpr std::size_t no_body_limit = static_cast<std::size_t>(-1);
// The most values read from a JSON answer (shell::JsonOptions::max_values), unless its reader says
// otherwise: what an answer costs in memory, here and in the page it goes on to, goes with the
// number of its values far more than with its length.
inline constexpr std::size_t whole_answer_values = 100'000;

// What one JSON answer read whole may cost: its length and the number of its values.
struct AnswerLimits {
    std::size_t bytes = whole_answer_limit;
    std::size_t values = whole_answer_values;
};

// A request under construction. The URL is "http://host:port" followed by the target, which is
// sent byte for byte as given (never re-encoded or normalised).
struct Request {
    std::string method;  // sent as given; the caller has checked it is a token
    std::string url;
    Headers headers;  // sent in order after Host and User-Agent
    std::optional<std::string> body;
    // The whole exchange, from connecting until the whole answer has been read; zero fails at once
    // with the time-out. nullopt: no limit of this request's own (callers always set one).
    std::optional<std::chrono::milliseconds> timeout;
    // An answer whose body is longer than this fails with `too_long`: a stated length at once, with
    // the head; a body of unstated length as soon as more than this has arrived.
    std::size_t body_limit = whole_answer_limit;
    // A body held elsewhere and shared (a chunk kept for its retries); sent instead of `body`.
    std::shared_ptr<const std::string> shared_body;
    // A body that is a part of an open file, sent instead of `body`: the kernel passes it from the
    // file to the socket (sendfile) without copying it through this process.
    struct FileBody {
        std::shared_ptr<const void> owner;  // keeps `fd` open until the exchange ends
        int fd = -1;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::optional<FileBody> file_body;
    // When not zero, the body goes out in pieces of at most this many bytes, and `on_body_piece`
    // (when set) is told each piece's length as the client takes it for sending.
    std::size_t body_piece = 0;
    std::function<void(std::size_t)> on_body_piece;
    // One of the many exchanges of a long job (a transfer's): it never takes the last turns that
    // single requests need (ClientSettings::bulk_reserve).
    bool bulk = false;
};

// An HTTP token (a method or a field name): one or more of the letters, digits and
// "!#$%&'*+-.^_`|~" (RFC 9110).
bool is_token(std::string_view text);
// Whether `text` may stand in a field value as it is: no control byte but tab, no DEL.
bool is_field_value(std::string_view text);

struct Url {
    boost::asio::ip::address address;
    std::uint16_t port = 80;
    std::string host_header;  // the authority as written
    std::string target;       // sent byte for byte
};

// "<scheme><IP literal>[:<port>][<target>]", the scheme in any case ("http://" for the client's
// requests, "ws://" for websockets), or why not. Hosts are IP literals only: the daemons are always
// named by address, and a client that never asks a name service cannot be sent elsewhere by one.
std::variant<Url, std::string> parse_url(std::string_view text, std::string_view scheme = "http://");

struct Response {
    unsigned status = 0;
    Headers headers;  // in the order received; names as sent
    std::string body;
    // From just before sending until the status and headers arrived.
    std::chrono::nanoseconds head_elapsed{0};
};

// Why an exchange failed; the callers turn these into their own command-error texts.
enum class FailureKind {
    timeout,  // the request's time limit ran out (connecting, sending or reading)
    // The request's time limit ran out while it waited for a turn (ClientSettings): nothing was
    // sent. Its description begins with config::error_texts::not_sent, which the page knows it by.
    not_sent,
    connect,  // no connection could be made (refused, unreachable, connect time-out)
    // This computer could not open a socket: it is out of file descriptors (EMFILE, ENFILE).
    no_descriptors,
    send,       // the connection broke while sending or before the answer's head
    read,       // the answer's head or body could not be read (broken, malformed, a head too long)
    too_long,   // the answer's body is longer than the request's body limit
    url,        // the URL does not parse or is not plain http, or the method or a field is not valid
    body_file,  // the body could not be read from its file (it ended early, or reading it failed)
    cancelled,
};

struct Failure {
    FailureKind kind;
    // The client's description of the error, then each underlying cause after ": ".
    std::string description;
    // The status and headers had arrived: the failure came while reading the body.
    bool after_head = false;
};

template <class T>
using HttpResult = std::variant<T, Failure>;

// The `too_long` failure of an answer longer than `limit`, for readers that count a streamed body
// themselves and for the client's own limit alike.
Failure body_too_long(std::size_t limit);

// The failure of a wait for a turn that ended without one: `not_sent` when its time ran out,
// `cancelled` when it was cancelled. An exchange and a connection that lasts word it alike.
Failure not_sent(const NoTurn& why);

// The body of an answer whose head has arrived, read piece by piece as it comes. The connection
// goes back to the pool once the whole body has been read; dropping the reader earlier closes it.
class BodyReader {
public:
    struct State;
    explicit BodyReader(std::unique_ptr<State> state);
    ~BodyReader();
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    // Reads at most `max` (> 0) bytes of the body into `dest`: how many arrived, 0 at the end of the
    // body. Runs under the request's time limit; the awaiting task's cancellation ends it.
    boost::asio::awaitable<HttpResult<std::size_t>> read_some(char* dest, std::size_t max);
    // Reads until `max` (> 0) bytes of the body are in `dest` or the body ends: how many arrived,
    // fewer than `max` only at the end of the body. A body of stated length goes from the socket
    // straight into `dest`, in one pass however many socket reads it takes; under the same time
    // limit and cancellation as read_some.
    boost::asio::awaitable<HttpResult<std::size_t>> read(char* dest, std::size_t max);
    // True once the whole body has been read.
    bool done() const;

private:
    std::unique_ptr<State> s_;
};

struct StreamedResponse {
    unsigned status = 0;
    Headers headers;  // in the order received; names as sent
    // The body length the answer states (Content-Length), when it states one.
    std::optional<std::uint64_t> content_length;
    std::chrono::nanoseconds head_elapsed{0};
    std::shared_ptr<BodyReader> body;
};

// The rest of an answer's body, read whole into memory. A body longer than `limit` fails with
// `too_long` as soon as that shows (a stated length at once), besides the request's own limit.
boost::asio::awaitable<HttpResult<std::string>> read_whole_body(StreamedResponse& answer, std::size_t limit);

// The value of the first header field named `name` (compared without regard to ASCII case).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

class Client {
public:
    explicit Client(ClientSettings settings = {});
    // Cheap copies share one pool.
    Client(const Client&) = default;
    Client& operator=(const Client&) = default;

    // Sends one request on the calling task's executor. Safe from many tasks at once.
    boost::asio::awaitable<HttpResult<Response>> send(Request request) const;
    // Sends one request and answers as soon as the answer's head has arrived; the body is read
    // through the answer's reader.
    boost::asio::awaitable<HttpResult<StreamedResponse>> open(Request request) const;

    // Whether something at `to` accepts a TCP connection within `limit` of trying; the connection is
    // closed at once and nothing is sent. The attempt holds a turn with that party as an exchange
    // does, so that probes stay under the same bounds as requests. The turn is waited for at most
    // `limit` too, and no later than `turn_by` when given: the connection itself always has the
    // whole of `limit`, as a wait for a turn says nothing of whether the peer accepts.
    enum class Reach {
        accepted,
        refused,    // refused, or no answer within the limit
        not_tried,  // no turn came in time, or no descriptor was free: nothing learnt of it
    };
    boost::asio::awaitable<Reach> accepts(
        const boost::asio::ip::tcp::endpoint& to, std::chrono::milliseconds limit,
        std::optional<std::chrono::steady_clock::time_point> turn_by = std::nullopt) const;

    const ClientSettings& settings() const;

    struct Pool;  // what copies share; the client's own

private:
    std::shared_ptr<Pool> pool_;
};

// The small request-building steps that other modules use on a client's requests.
Request build_request(std::string method, std::string url);
// Sets `value`, written compactly with object keys in byte order, as the body, and adds
// content-type application/json unless the request has a content-type already.
void set_json_body(Request& request, const nlohmann::json& value);
// Adds a header field after any existing field of that name.
void set_request_header(Request& request, std::string name, std::string value);

// Reads a body as one JSON document by shell::read_json's rules (nesting at most 127 deep, only
// white space after it, at most `max_values` values); of members named twice the last wins.
// Nothing when it is not such a document.
std::optional<nlohmann::json> parse_json_body(std::string_view body, std::size_t max_values = whole_answer_values);
// The same, but a document of more than `max_values` values fails with `too_long`: it was refused
// for what it would cost, which is not the same as being no JSON at all.
HttpResult<std::optional<nlohmann::json>> read_json_answer(std::string_view body, std::size_t max_values);

}  // namespace vidovo::http
