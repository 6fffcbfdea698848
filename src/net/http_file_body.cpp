// A request's body that lies in a file: the kernel passes it to the socket (sendfile), or, where it
// will not, it goes through a buffer.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/asio/write.hpp>
#include <sys/sendfile.h>

#include "net/http_detail.hpp"

namespace vidovo::http {

namespace {

// Waits until the socket has room for more bytes, under the exchange's time limit: the stream's
// own deadline covers only its own operations.
asio::awaitable<error_code> wait_writable(Connection& conn, const std::optional<steady::time_point>& deadline) {
    // The reference is captured by the watchdog's handler, which therefore checks the state before
    // it touches the socket.
    auto& socket = conn.stream.socket();
    // Waiting, done, or timed out. The watchdog runs on the connection's strand, as this does, and
    // touches the socket only while the wait is still on.
    enum class Wait { on, done, timed_out };
    // Shared with the handler, which can still run after this coroutine has returned: cancelling a
    // timer does not recall a handler already queued. That one then finds `done` and leaves the
    // socket alone.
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
    // Read before `done` overwrites it. The watchdog's cancel and one from elsewhere both end the
    // wait with operation_aborted, and only this flag tells them apart.
    const bool timed_out = *state == Wait::timed_out;
    *state = Wait::done;
    if (watchdog) watchdog->cancel();
    if (timed_out) co_return beast::error::timeout;
    co_return ec;
}

// sendfile reports trouble at either end through one errno, so this decides whose failure it is:
// EPIPE becomes a send failure, EIO one of the body's file. EBADF, which either descriptor can
// cause, counts as the socket's.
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

}  // namespace

// Gives nullopt once file.length bytes have been passed to the socket, otherwise the first
// failure. The outer loop walks the pieces and the inner one what is left of a piece, so a short
// write just goes round again. Both ways of reading name their offset, so the descriptor's own
// position is neither used nor moved.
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
        // sendfile below is called on the bare descriptor: a full socket must answer EAGAIN, which
        // leads to wait_writable, instead of blocking the thread.
        socket.native_non_blocking(true, ec);
        if (ec) co_return sending_failed(ec);
    }
    constexpr std::size_t copy_piece = std::size_t{1} << 20;
    std::unique_ptr<char[]> copy;  // only once sendfile has refused the file
    // With a length of 10 and a body_piece of 4 the pieces are 4, 4 and 2. An empty file never
    // enters the loop, so no piece is empty.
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
                // Without this a file shorter than file.length would keep the loop going for ever,
                // since `sent` would no longer grow.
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
            // Kept at once, because later calls may overwrite errno.
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                if (auto ec = co_await wait_writable(conn, x.deadline)) co_return sending_failed(ec);
                continue;
            }
            if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
                // The refused call sent nothing, so the buffer takes over at the same `sent`. It
                // is never released before the end, so the later pieces go through it too.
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

}  // namespace vidovo::http
