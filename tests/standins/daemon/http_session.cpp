// One HTTP connection: read each request, log it, and answer it the way the scenario says,
// streaming bodies so that large files never sit in memory.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "standin.hpp"

namespace standin {

namespace {

// Upper bound for one read into memory and so for one chunk of a chunked answer, 1 MiB; sendfile
// calls, which copy nothing into this process, may ask for sixteen times as much.
constexpr std::size_t piece_size = std::size_t(1) << 20;

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

// Hands out a body source piece by piece, each piece valid until the next call.
class body_reader {
public:
    // Keeps a reference to the source, not a copy, so the source must outlive the reader. Throws
    // script_error when a file can't be opened or is too short.
    explicit body_reader(const body_source& source) : source_(source) {
        if (const auto* f = std::get_if<file_body>(&source_)) {
            fd_ = ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd_ < 0 || ::fstat(fd_, &st) != 0) fail("cannot open " + f->path);
            const auto file_size = static_cast<std::uint64_t>(st.st_size);
            // Must come before the subtraction below, which is unsigned and would wrap. An offset
            // equal to the file size passes and leaves an empty file part.
            if (f->offset > file_size) fail(f->path + " is shorter than the offset");
            // A length past the end is cut to what is there: in a 100-byte file with offset 30,
            // length 50 gives 50 and length 90 gives 70. The tail comes on top, so 70 bytes with a
            // 5-byte tail make a size of 75.
            file_size_ = f->length ? std::min(*f->length, file_size - f->offset) : file_size - f->offset;
            size_ = file_size_ + f->tail.size();
            position_ = f->offset;
        } else if (const auto* r = std::get_if<repeat_body>(&source_)) {
            size_ = r->size;
            // Long enough that a piece may start at any offset within the unit.
            while (buffer_.size() < piece_size + r->unit.size()) buffer_ += r->unit;
        } else {
            size_ = std::get<bytes_body>(source_).data.size();
        }
    }
    ~body_reader() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    body_reader(const body_reader&) = delete;
    body_reader& operator=(const body_reader&) = delete;

    std::uint64_t size() const { return size_; }
    std::uint64_t sent() const { return done_; }

    // Returns at most `max` bytes and counts them as sent. An empty piece means that the body is
    // finished or the file could not supply more; compare sent() with size() to tell which.
    std::string_view next(std::size_t max) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - done_));
        std::string_view piece;
        if (want == 0) return piece;
        if (const auto* f = std::get_if<file_body>(&source_)) {
            // The tail follows the file part, so its index is what was sent beyond that part: with
            // 70 file bytes and 72 sent, the piece starts at tail byte 2.
            if (done_ >= file_size_) {
                piece = std::string_view(f->tail).substr(static_cast<std::size_t>(done_ - file_size_), want);
            } else {
                // A piece never spans the file and the tail. It may therefore be shorter than
                // asked for while more is still to come, and callers have to loop.
                const auto from_file = static_cast<std::size_t>(std::min<std::uint64_t>(want, file_size_ - done_));
                buffer_.resize(from_file);
                // Reads at `position_` rather than at the descriptor's own offset, the same place
                // send_file_part goes on from, so both ways of sending share one progress.
                const ssize_t n = ::pread(fd_, buffer_.data(), from_file, static_cast<off_t>(position_));
                if (n <= 0) return piece;  // the file shrank: the answer ends short
                position_ += static_cast<std::uint64_t>(n);
                piece = std::string_view(buffer_).substr(0, static_cast<std::size_t>(n));
            }
        } else if (const auto* r = std::get_if<repeat_body>(&source_)) {
            // The buffer holds whole units back to back, so starting at the sent count modulo the
            // unit length continues the pattern. With unit "abc", after 1048576 bytes the
            // remainder is 1 and the piece starts at "b".
            piece = std::string_view(buffer_).substr(done_ % r->unit.size(), want);
        } else {
            piece = std::string_view(std::get<bytes_body>(source_).data).substr(done_, want);
        }
        done_ += piece.size();
        return piece;
    }

    // Sends up to `max` of the file's remaining bytes straight from the page cache (sendfile);
    // the answer's end is the caller's. False when the connection or the file failed.
    asio::awaitable<bool> send_file_part(tcp::socket& socket, std::uint64_t max) {
        // Covers the file part alone and is 0 once that is used up, in which case the call
        // succeeds without sending; the tail is left to next().
        std::uint64_t want = std::min(max, done_ < file_size_ ? file_size_ - done_ : 0);
        // sendfile is called on the raw handle, so the socket itself must be non-blocking;
        // otherwise a slow client would stall the event loop inside the call.
        socket.native_non_blocking(true);
        while (want > 0) {
            // sendfile advances the offset it is given, so it gets a copy; `position_` moves by
            // the count that was really sent.
            auto at = static_cast<off_t>(position_);
            const ssize_t n = ::sendfile(socket.native_handle(), fd_, &at,
                                         static_cast<std::size_t>(std::min<std::uint64_t>(want, piece_size * 16)));
            if (n > 0) {
                position_ += static_cast<std::uint64_t>(n);
                done_ += static_cast<std::uint64_t>(n);
                want -= static_cast<std::uint64_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // The socket's send buffer is full, or a signal came in: suspend until the socket
                // is writable, then retry from the unchanged position.
                auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return false;
            } else {
                co_return false;  // n == 0: the file shrank
            }
        }
        co_return true;
    }
    bool is_file() const { return fd_ >= 0; }

private:
    // The destructor doesn't run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    [[noreturn]] void fail(const std::string& what) {
        if (fd_ >= 0) ::close(fd_);
        throw script_error(what);
    }

    const body_source& source_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t file_size_ = 0;  // of size_, the bytes that come from the file
    // Bytes handed out or sent so far, counted over the whole body, file part and tail together.
    std::uint64_t done_ = 0;
    // Absolute offset in the file of the next byte to read; it starts at the source's offset,
    // unlike `done_`, which starts at 0.
    std::uint64_t position_ = 0;
    // For a file, the latest piece; for a repeated unit, a run built once and then only viewed;
    // unused for plain bytes.
    std::string buffer_;
};

// Lets a scripted header, in whatever letter case, suppress the one write_reply would add by
// itself.
bool has_header(const header_list& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return beast::iequals(h.first, name); });
}

// Finishes when all the buffers are written or an error occurs. The buffers only refer to their
// bytes, so the caller must keep those alive until the await returns.
template <class Buffers>
asio::awaitable<bool> send(beast::tcp_stream& stream, const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(stream, buffers, tuple_awaitable);
    co_return !ec;
}

asio::awaitable<void> sleep_for(millis d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(tuple_awaitable);
}

// Writes the pieces in order, each after its wait; what follows the last wait is not written but
// answered, to go out with what comes next. Nothing when the connection failed.
asio::awaitable<std::optional<std::string>> write_pieces(beast::tcp_stream& stream, const raw_pieces& pieces) {
    std::string pending;
    for (const auto& piece : pieces) {
        // Bytes collected so far must leave before the wait, or they would arrive late. For A,
        // then B after 100 ms, then C without delay: A is sent, the wait runs, and "BC" is
        // returned.
        if (piece.delay.count() > 0) {
            if (!pending.empty() && !co_await send(stream, asio::buffer(pending))) co_return std::nullopt;
            pending.clear();
            co_await sleep_for(piece.delay);
        }
        pending += piece.bytes;
    }
    co_return pending;
}

// Writes the answer, after `lead` in the same write as its head; true when the connection may
// carry another request.
asio::awaitable<bool> write_reply(beast::tcp_stream& stream, const reply& r, bool head_only, bool keep_alive_asked,
                                  world& w, std::uint64_t conn, std::string lead) {
    std::optional<body_reader> body;
    // Carries the message out of the handler, because co_await is not allowed inside a catch
    // block.
    std::string problem;
    try {
        body.emplace(r.body);
    } catch (const script_error& e) {
        problem = e.what();
    }
    if (!body) {
        w.log.add({{"kind", "error"}, {"conn", conn}, {"error", problem}});
        // Nothing of the answer has been written yet, so a 500 can still take its place. The lead
        // goes with it, and the connection is not kept.
        co_return co_await write_reply(stream, error_reply(500, "standin_error", problem), head_only, false, w, conn,
                                       std::move(lead));
    }
    const bool bodiless_status = r.status < 200 || r.status == 204 || r.status == 304;
    // Whether the client can tell where the answer ends without the connection closing.
    const bool framed = r.chunked || r.content_length || bodiless_status;
    // An unframed body ends only with the connection, a cut one leaves the client waiting for the
    // rest, and a raw head may announce anything; none of these can be followed by another answer.
    const bool keep = keep_alive_asked && framed && !r.close_after && !r.cut_body_at && !r.raw_head;

    std::string head = std::move(lead);
    if (r.raw_head) {
        head += *r.raw_head;
    } else {
        // Beast gives "<unknown-status>" for a code it doesn't know, and the status line then says
        // "Status" instead.
        const std::string reason =
            r.reason.value_or(std::string(http::obsolete_reason(static_cast<http::status>(r.status))));
        head +=
            "HTTP/1.1 " + std::to_string(r.status) + " " + (reason == "<unknown-status>" ? "Status" : reason) + "\r\n";
        // Scripted headers go first, in their order and with duplicates; the defaults below only
        // fill in names they leave out.
        for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
        if (r.content_type && !has_header(r.headers, "content-type"))
            head += "Content-Type: " + *r.content_type + "\r\n";
        if (!bodiless_status) {
            if (r.chunked && !has_header(r.headers, "transfer-encoding")) head += "Transfer-Encoding: chunked\r\n";
            // Announces the full size even when the body will be cut, so the client can notice the
            // loss. HEAD gets the same value, since it is told apart only after the head is sent.
            if (!r.chunked && r.content_length && !has_header(r.headers, "content-length"))
                head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
        }
        if (!keep && !has_header(r.headers, "connection")) head += "Connection: close\r\n";
        // Written as they stand; a line end is added only if the last one is missing, so that the
        // blank line below really ends the head.
        head += r.raw_headers;
        if (!r.raw_headers.empty() && r.raw_headers.back() != '\n') head += "\r\n";
        head += "\r\n";
    }
    if (!co_await send(stream, asio::buffer(head))) co_return false;
    if (head_only || bodiless_status) co_return keep;

    co_await sleep_for(r.delay_body);
    // With a cut at 10 in a 100-byte body, Content-Length still says 100, 10 bytes go out, and the
    // result is false so that the caller closes.
    std::uint64_t remaining = r.cut_body_at ? std::min(*r.cut_body_at, body->size()) : body->size();
    // A chunked file can't go this way, because each piece needs its size line. The head's write
    // has completed by now, so writing to the socket beneath the stream keeps the bytes in order.
    if (body->is_file() && !r.chunked) {
        const std::uint64_t before = remaining;
        if (!co_await body->send_file_part(stream.socket(), remaining)) co_return false;
        // What is left is the tail, which the loop below sends: 75 in all minus 70 from the file
        // leaves 5. With a cut at 50, inside the file, nothing is left.
        remaining = before - std::min(before, body->sent());
    }
    while (remaining > 0) {
        const auto piece = body->next(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece_size)));
        // Bytes are still owed but the source has no more, as when a file shrank; the caller must
        // close, since the promised length can't be met.
        if (piece.empty()) co_return false;
        remaining -= piece.size();
        bool sent = false;
        if (r.chunked) {
            // Room for 16 hex digits, the line end and the terminating zero; a full piece gives
            // "100000".
            char size_line[24];
            const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
            // Size line, data and line end go out in one gathered write, without copying the
            // piece.
            const std::array<asio::const_buffer, 3> chunk{asio::buffer(size_line, static_cast<std::size_t>(len)),
                                                          asio::buffer(piece), asio::buffer("\r\n", 2)};
            sent = co_await send(stream, chunk);
        } else {
            sent = co_await send(stream, asio::buffer(piece));
        }
        if (!sent) co_return false;
    }
    // The zero-length chunk marks a complete body, so it is left out after a cut; the client then
    // sees the answer as broken off.
    if (r.chunked && !r.cut_body_at && !co_await send(stream, asio::buffer("0\r\n\r\n", 5))) co_return false;
    co_return keep && !r.cut_body_at;
}

// Upload chunks are the large request bodies; only theirs are read off the event loop.
bool receive_off_loop(const http::request_parser<http::string_body>& parser, const world& w) {
    // Bodies under 64 KiB stay on the event loop.
    constexpr std::uint64_t worth_a_thread = std::uint64_t{64} << 10;
    const auto& head = parser.get();
    // Before any of the body is read, this is the whole Content-Length. It has to be known,
    // because receive_body sizes the string from it up front.
    const auto length = parser.content_length_remaining();
    return w.receive && head.method() == http::verb::put && head.target().starts_with("/v1/files/upload/") &&
           !parser.chunked() && length && *length >= worth_a_thread;
}

// Reads `body.size() - from` more bytes into `body` from the socket, blocking in poll; gives up
// with operation_aborted once the stand-in is stopping.
beast::error_code receive_blocking(int fd, std::string& body, std::size_t from, const std::atomic<bool>& stopping) {
    while (from < body.size()) {
        // Never waits in recv, whatever mode the socket is in; waiting is left to poll below, so
        // that `stopping` gets looked at.
        const ssize_t n = ::recv(fd, body.data() + from, body.size() - from, MSG_DONTWAIT);
        if (n > 0) {
            from += static_cast<std::size_t>(n);
            continue;
        }
        // The client closed its side before the announced length was reached.
        if (n == 0) return http::error::partial_message;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {errno, beast::system_category()};
        if (stopping) return asio::error::operation_aborted;
        // The 200 ms limit bounds how long a stop can go unnoticed on a quiet connection. The
        // result of poll isn't needed, as the next recv shows the state.
        pollfd wait{fd, POLLIN, 0};
        (void)::poll(&wait, 1, 200);
    }
    return {};
}

// Reads the rest of the request's body on a receiving thread, straight into the body's string;
// what the header read left in `buffer` comes first.
asio::awaitable<beast::error_code> receive_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                std::uint64_t length, std::string& body, world& w) {
    // The buffer may hold the start of a next request too, so no more than this body's length is
    // taken. If 60000 bytes of a 4194304-byte body are already here, the thread reads the other
    // 4134304.
    const std::size_t buffered = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(length));
    body.resize(static_cast<std::size_t>(length));
    std::memcpy(body.data(), buffer.data().data(), buffered);
    // Leaves just the bytes after this body, where the next header read must begin.
    buffer.consume(buffered);
    auto* const receive = w.receive;
    const int fd = stream.socket().native_handle();
    // Wraps the pool job as an awaitable. This coroutine stays suspended until the handler runs,
    // which keeps `body` valid and the socket free of other reads from here.
    auto [ec] = co_await asio::async_initiate<decltype(tuple_awaitable), void(beast::error_code)>(
        [receive, fd, &body, buffered, loop = w.exec](auto handler) {
            asio::post(receive->pool, [receive, fd, &body, buffered, loop, handler = std::move(handler)]() mutable {
                const auto ec = receive_blocking(fd, body, buffered, receive->stopping);
                // Posted back to the loop, because calling the handler here would resume the
                // coroutine on the pool thread.
                asio::post(loop, [ec, handler = std::move(handler)]() mutable { std::move(handler)(ec); });
            });
        },
        tuple_awaitable);
    co_return ec;
}

void log_request(const request_view& req, const json& how, std::uint64_t conn, world& w) {
    json entry = {{"kind", "request"},
                  {"conn", conn},
                  {"listener", req.listener.name},
                  {"local", endpoint_text(req.listener.endpoint)},
                  {"role", req.role},
                  {"peer", req.role == "peer" ? json(req.peer) : json(nullptr)},
                  {"via", req.via},
                  {"version", std::to_string(req.msg.version() / 10) + "." + std::to_string(req.msg.version() % 10)},
                  {"upgrade", req.upgrade},
                  {"answer", how}};
    put_text(entry, "method", req.msg.method_string());
    put_text(entry, "target", req.target);
    put_text(entry, "wire_target", req.wire_target);
    // An array of pairs keeps the order and repeated names, which an object would lose.
    json headers = json::array();
    for (const auto& field : req.msg) {
        json pair = {std::string(field.name_string()), std::string(field.value())};
        // Text that isn't valid UTF-8 gets a third element, the base64 of "name: value", so the
        // exact bytes can be recovered from the log.
        if (!is_utf8(field.name_string()) || !is_utf8(field.value()))
            pair.push_back(base64_encode(std::string(field.name_string()) + ": " + std::string(field.value())));
        headers.push_back(std::move(pair));
    }
    entry["headers"] = std::move(headers);
    w.log.put_body(entry, "body", req.msg.body());
    w.log.add(std::move(entry));
}

// A client that simply ends the connection is normal, so those two codes are logged without an
// error.
void log_closed(std::uint64_t conn, const beast::error_code& ec, world& w) {
    json entry = {{"kind", "closed"}, {"conn", conn}};
    if (ec && ec != http::error::end_of_stream && ec != asio::error::eof) entry["error"] = ec.message();
    w.log.add(std::move(entry));
}

}  // namespace

// Owns the socket for the connection's whole life and handles one request per pass of the loop, so
// answers go out in request order. `listener` and `w` are references and must outlive the
// coroutine.
asio::awaitable<void> serve_http(tcp::socket socket, const listener_info& listener, world& w) {
    const std::uint64_t conn = w.next_conn++;
    {
        // The client may already be gone, in which case the address is logged as empty instead of
        // an exception ending the coroutine.
        beast::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        w.log.add({{"kind", "accept"},
                   {"conn", conn},
                   {"listener", listener.name},
                   {"local", endpoint_text(listener.endpoint)},
                   {"remote", ec ? "" : endpoint_text(remote)}});
    }
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // The last chunk body, kept for the next: a string already that long is not filled with zeros again.
    std::string spare_body;
    // Beast sizes each read by the buffer's free capacity (at least 512 bytes): without room, a
    // 4 MiB upload chunk arrives in thousands of tiny reads.
    buffer.reserve(std::size_t(64) << 10);
    for (;;) {
        // A parser serves one message, so each pass makes its own; `buffer` lives outside the loop
        // because it may already hold the beginning of the next request.
        http::request_parser<http::string_body> parser;
        parser.header_limit(1 << 20);
        parser.body_limit(w.opts.request_body_limit);
        // The header is read alone first, as it decides whether to send a 100 and where the body
        // is read.
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
        // Such a client may hold its body back until it sees this answer, so it must go out before
        // the body is read.
        if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await send(stream, asio::buffer(go_on));
        }
        // Set only when the body bypasses the parser; it is later moved into the message, and
        // tells the end of the loop whether there is a string to keep.
        std::optional<std::string> received;
        if (!ec && !parser.is_done() && receive_off_loop(parser, w)) {
            received.emplace(std::move(spare_body));
            ec = co_await receive_body(stream, buffer, *parser.content_length_remaining(), *received, w);
        } else if (!ec && !parser.is_done()) {
            std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        }
        if (ec) {
            // Errors in Beast's HTTP category concern the message itself and earn a 400. Socket
            // errors belong to other categories, and end_of_stream is a close between requests, so
            // neither is answered.
            if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                ec != http::error::end_of_stream) {
                static constexpr std::string_view bad =
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                co_await send(stream, asio::buffer(bad));
            }
            log_closed(conn, ec, w);
            co_return;
        }

        auto msg = parser.release();
        if (received) msg.body() = std::move(*received);
        const std::string target(msg.target());
        request_view req{listener,
                         listener.role,
                         listener.role == "peer" ? listener.name : std::string(),
                         "direct",
                         target,
                         target,
                         msg,
                         beast::websocket::is_upgrade(msg)};
        json how = json::object();
        reply answer = dispatch(req, w, how);
        // Logged after dispatch, which gets `how` to fill in, but before any waiting or sending of
        // the answer, so a request shows up even if its answer never completes.
        log_request(req, how, conn, w);
        // A loop, because the awaited reply may itself carry another `later`.
        while (answer.later) {
            // The coroutine refers to the closure's captures: keep it alive until it is done.
            const auto next = std::move(answer.later);
            answer = co_await next();
        }
        co_await sleep_for(answer.delay_head);
        // Copied: the scenario may be replaced while they go out.
        const raw_pieces interim = answer.interim.value_or(w.current.interim);
        // An empty optional means the connection failed; an empty string only means that there is
        // nothing left to send.
        auto lead = co_await write_pieces(stream, interim);
        if (!lead) {
            log_closed(conn, asio::error::broken_pipe, w);
            co_return;
        }
        // Every way of answering but an answer of its own takes the interim answers' last bytes alone.
        const bool lead_alone = answer.how != reply::mode::answer;
        if (lead_alone && !lead->empty() && !co_await send(stream, asio::buffer(*lead))) {
            log_closed(conn, asio::error::broken_pipe, w);
            co_return;
        }

        switch (answer.how) {
            case reply::mode::silent: {
                // Hold the connection, answering nothing, until the client gives up.
                std::array<char, 4096> sink;
                // The data is thrown away, but reading must go on: it is how the client's close is
                // noticed.
                for (;;) {
                    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
                    if (rec) {
                        log_closed(conn, rec, w);
                        co_return;
                    }
                }
            }
            case reply::mode::close:
            case reply::mode::reset: {
                beast::error_code ignored;
                auto& sock = stream.socket();
                // Lingering for zero seconds makes the close below send a reset, while the other
                // branch ends the connection in the ordinary way.
                if (answer.how == reply::mode::reset)
                    sock.set_option(asio::socket_base::linger(true, 0), ignored);
                else
                    sock.shutdown(tcp::socket::shutdown_both, ignored);
                sock.close(ignored);
                w.log.add({{"kind", "closed"}, {"conn", conn}, {"by", "standin"}});
                co_return;
            }
            case reply::mode::websocket:
                // The websocket code takes over the stream, so nothing here may touch it
                // afterwards. Without an upgrade request, the 426 goes on to write_reply like any
                // other answer.
                if (req.upgrade) {
                    co_await serve_websocket(std::move(stream), std::move(msg), std::move(answer.ws), conn, w);
                    co_return;
                }
                answer = error_reply(426, "upgrade_required", "this route takes a websocket upgrade");
                break;
            case reply::mode::answer:
                break;
        }

        // For a refused websocket the lead has already gone out above, so it must not be sent a
        // second time.
        std::string with_head = lead_alone ? std::string() : std::move(*lead);
        const bool keep = co_await write_reply(stream, answer, msg.method() == http::verb::head, msg.keep_alive(), w,
                                               conn, std::move(with_head));
        // Extra bytes after a complete answer, sent before the next request is read and only on a
        // connection that stays open.
        if (keep && !answer.after.empty()) {
            for (const auto& piece : answer.after) {
                co_await sleep_for(piece.delay);
                if (!co_await send(stream, asio::buffer(piece.bytes))) break;
            }
            w.log.add({{"kind", "after"}, {"conn", conn}});
        }
        if (!keep) {
            beast::error_code ignored;
            // Closes the sending side only: the client sees the end of an answer without a length,
            // while its own data is still read until it closes.
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            w.log.add({{"kind", "shutdown"}, {"conn", conn}});
            // Let the client read the whole answer before the socket goes (no reset on unread input).
            std::array<char, 4096> sink;
            for (;;) {
                auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
                if (rec) break;
            }
            w.log.add({{"kind", "closed"}, {"conn", conn}, {"by", "standin"}});
            co_return;
        }
        // Done last, since the message is in use until here. The next large upload moves the
        // string out again and reuses its memory.
        if (received) spare_body = std::move(msg.body());
    }
}

}  // namespace standin
