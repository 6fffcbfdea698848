// One exchange of the client: the request checked and built, a turn with its party, a connection
// (an idle one or a new one), the request sent and the answer's head read; the body is the answer's
// reader's (http_body.cpp).
#include <algorithm>
#include <atomic>

#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime.hpp"
#include "net/http_detail.hpp"
#include "net/interim_answers.hpp"
#include "vidovo/error_texts.hpp"

namespace vidovo::http {

namespace {

// An answer's head (status line and fields) may not be longer than this.
constexpr std::size_t head_limit = 64 * 1024;
// Far enough to be "no limit" for people, near enough that adding it to the clock cannot overflow.
constexpr std::chrono::hours longest_limit{24 * 365 * 100};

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
    // A connection not handed on with the answer failed, and is closed before its turn (in `x`,
    // destroyed after this) goes on.
    struct CloseUnlessHandedOn {
        ConnectionPtr& conn;
        ~CloseUnlessHandedOn() {
            if (conn) close_socket(*conn);
        }
    } close_unless_handed_on{conn};
    auto& stream = conn->stream;
    if (x.fresh) {
        // From the attempt itself: the wait for a turn says nothing of whether the daemon accepts.
        const auto connect_deadline = steady::now() + x.connect_timeout;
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

    // Interim answers go by first. The final answer's head is then read up to its blank line, so that
    // fields the parser would refuse can be left out before it sees them.
    InterimAnswers interim(false);
    std::size_t head_end = 0;
    for (std::size_t scanned = 0;;) {
        const std::string_view got(static_cast<const char*>(conn->buffer.data().data()), conn->buffer.size());
        const auto seen = interim.look(got);
        if (seen.kind == InterimAnswers::Step::failed)
            co_return step_failure(seen.error, false, FailureKind::read, "error reading the answer", false);
        if (seen.kind == InterimAnswers::Step::interim) {
            conn->buffer.consume(seen.length);
            scanned = 0;
            continue;
        }
        const auto at = seen.kind == InterimAnswers::Step::need_more
                            ? std::string_view::npos
                            : got.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
        if (at != std::string_view::npos) {
            head_end = at + 4;
            break;
        }
        if (got.size() > head_limit)
            co_return failure(FailureKind::read, "error reading the answer: header limit exceeded");
        if (seen.kind == InterimAnswers::Step::final_head) scanned = got.size();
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

    if (x.turn) x.turn->answered();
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

// Whether the party is one of this computer's own services: reached directly (a relay's route leads
// to another computer) on a loopback address or one the settings name as this computer's.
bool is_this_computer(const PartyKey& party, const Url& url, const ClientSettings& settings) {
    if (!party.relayed.empty()) return false;
    if (url.address.is_loopback()) return true;
    return settings.is_this_computer && settings.is_this_computer(url.address.to_string());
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

    x.to = tcp::endpoint(url.address, url.port);
    const PartyBounds bounds{settings.exchanges_per_party, settings.bulk_reserve};
    PartyKey party = party_of(pool->id, url, settings.relay_route);
    x.key = PoolKey{pool->id, url.address, url.port, party.relayed};
    const bool own = is_this_computer(party, url, settings);
    auto turn = co_await take_turn(std::move(party), bounds, own, request.bulk, x.deadline);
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

}  // namespace

Failure not_sent(const NoTurn& why) {
    if (why.cancelled) return failure(FailureKind::cancelled, "request cancelled");
    const std::string open = std::to_string(why.running) + " open requests";
    return failure(FailureKind::not_sent,
                   std::string(config::error_texts::not_sent) + "this computer waited for one of its " + open +
                       (why.party_full ? " to that computer" : "") + " to end, and none did in time");
}

asio::awaitable<HttpResult<StreamedResponse>> Client::open(Request request) const {
    auto pool = pool_;
    try {
        co_return co_await exchange(pool, std::move(request));
    } catch (const boost::system::system_error& e) {
        co_return thrown_failure(e);
    }
}

asio::awaitable<Client::Reach> Client::accepts(const tcp::endpoint& to, std::chrono::milliseconds limit,
                                               std::optional<steady::time_point> turn_by) const {
    const ClientSettings& settings = pool_->settings;
    Url url;
    url.address = to.address();
    url.port = to.port();
    PartyKey party = party_of(pool_->id, url, settings.relay_route);
    const bool own = is_this_computer(party, url, settings);
    const PartyBounds bounds{settings.exchanges_per_party, settings.bulk_reserve};
    const auto wait_until = std::min(steady::now() + limit, turn_by.value_or(steady::time_point::max()));
    auto taken = co_await take_turn(std::move(party), bounds, own, false, wait_until);
    if (std::holds_alternative<NoTurn>(taken)) co_return Reach::not_tried;
    Turn& turn = std::get<Turn>(taken);
    // On a strand: the stream's timer and its connect may otherwise complete on two threads at once.
    beast::tcp_stream stream(asio::make_strand(co_await asio::this_coro::executor));
    stream.expires_after(limit);
    auto [ec] = co_await stream.async_connect(to, use_tuple);
    if (is_out_of_descriptors(ec)) co_return Reach::not_tried;
    if (ec) co_return Reach::refused;
    turn.answered();
    co_return Reach::accepted;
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

}  // namespace vidovo::http
