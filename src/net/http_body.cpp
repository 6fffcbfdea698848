// An answer's body, read piece by piece or whole once its head has arrived; the connection goes
// back to the pool once the body has been read.
#include <algorithm>

#include <boost/asio/read.hpp>

#include "net/http_detail.hpp"

namespace vidovo::http {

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

// A read of the body that failed: past the body's limit, or on the connection.
Failure body_read_failure(const BodyReader::State& s, const error_code& ec) {
    if (ec == bhttp::error::body_limit) return body_too_long(s.body_limit);
    return step_failure(ec, s.conn->cancelled, FailureKind::read, "error reading the answer's body", true);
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
        if (ec) co_return body_read_failure(s, ec);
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
                if (ec) co_return body_read_failure(s, ec);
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
        if (ec) co_return body_read_failure(s, ec);
        got = max - body.size;
    }
    if (!s.finished && s.parser.is_done()) s.finish();
    co_return got;
}

// Runs one read of the body on its connection; what it throws is a failure after the head.
asio::awaitable<HttpResult<std::size_t>> read_on_connection(const ConnectionPtr& conn,
                                                            asio::awaitable<HttpResult<std::size_t>> read) {
    try {
        co_return co_await on_connection(conn, std::move(read));
    } catch (const boost::system::system_error& e) {
        auto failed = thrown_failure(e);
        failed.after_head = true;
        co_return failed;
    }
}

}  // namespace

asio::awaitable<HttpResult<std::size_t>> BodyReader::read_some(char* dest, std::size_t max) {
    if (s_->finished || max == 0) co_return std::size_t{0};
    co_return co_await read_on_connection(s_->conn, read_body_some(*s_, dest, max));
}

asio::awaitable<HttpResult<std::size_t>> BodyReader::read(char* dest, std::size_t max) {
    if (s_->finished || max == 0) co_return std::size_t{0};
    co_return co_await read_on_connection(s_->conn, read_body_full(*s_, dest, max));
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

}  // namespace vidovo::http
