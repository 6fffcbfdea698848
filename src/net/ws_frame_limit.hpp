// The frame limit of the websockets to daemons. The websocket client limits whole messages only;
// frames are limited here, below it, by following the frame headers in the bytes the daemon
// sends. Until the opening handshake has succeeded the limit is only noted, never enforced, so a
// refusal's body is read whatever it holds.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/interim_answers.hpp"

namespace vidovo {

// Frames from a daemon longer than this end the socket.
inline constexpr std::size_t ws_frame_limit = 16u << 20;

enum class frame_error { too_long = 1 };
boost::beast::error_code frame_error_code(frame_error e);

// Follows the daemon's byte stream: the handshake's answer up to its blank line, then frame after
// frame (header, then payload).
class FrameScanner {
public:
    // Reads `n` more bytes; false once a frame longer than the limit has begun.
    bool feed(const unsigned char* p, std::size_t n);
    bool too_long() const { return too_long_; }

private:
    enum class State { answer_head, frame_head, payload };

    // The header's length once its second byte is known: the 7-bit length may be followed by a
    // 16- or 64-bit one, and a masked frame carries a 4-byte key.
    std::size_t head_size() const;
    void end_of_head();

    State state_ = State::answer_head;
    std::uint32_t tail_ = 0;
    std::array<unsigned char, 14> head_{};
    std::size_t head_len_ = 0;
    std::uint64_t remaining_ = 0;
    bool too_long_ = false;
};

// A TCP stream that fails the read that brings a too-long frame's header, once armed. Before the
// handshake's answer it reads past interim answers, so that the websocket sees only the final one.
class FrameLimitedStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    explicit FrameLimitedStream(const executor_type& ex) : next_(ex) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    // From now on a too-long frame fails the read.
    void arm() { armed_ = true; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        enum class Step { start, reading_head, handing_on, reading };
        return boost::asio::async_compose<Handler, void(boost::beast::error_code, std::size_t)>(
            [this, buffers, step = Step::start](auto& self, boost::beast::error_code ec = {},
                                                std::size_t n = 0) mutable {
                switch (step) {
                    case Step::start:
                        if (armed_ && scanner_.too_long())
                            return self.complete(frame_error_code(frame_error::too_long), 0);
                        if (!answer_found_) {
                            step = Step::reading_head;
                            return read_into_head(std::move(self));
                        }
                        if (!head_.empty()) {
                            // What the search for the answer read ahead, handed on as a read would.
                            step = Step::handing_on;
                            return boost::asio::post(next_.get_executor(), std::move(self));
                        }
                        step = Step::reading;
                        return next_.async_read_some(buffers, std::move(self));
                    case Step::reading_head:
                        head_.resize(head_.size() - head_piece + n);
                        if (ec) return self.complete(ec, 0);
                        for (;;) {
                            const auto seen = interim_.look(head_);
                            if (seen.kind == http::InterimAnswers::Step::failed) return self.complete(seen.error, 0);
                            if (seen.kind == http::InterimAnswers::Step::need_more)
                                return read_into_head(std::move(self));
                            if (seen.kind == http::InterimAnswers::Step::final_head) break;
                            head_.erase(0, seen.length);
                        }
                        answer_found_ = true;
                        return hand_on(self, buffers);
                    case Step::handing_on:
                        return hand_on(self, buffers);
                    case Step::reading:
                        return scanned(self, buffers, ec, n);
                }
            },
            handler, next_);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    static constexpr std::size_t head_piece = 4096;

    template <class Self>
    void read_into_head(Self&& self) {
        const std::size_t had = head_.size();
        head_.resize(had + head_piece);
        next_.async_read_some(boost::asio::buffer(head_.data() + had, head_piece), std::forward<Self>(self));
    }

    // Hands on what was read ahead of the final answer, as much as `buffers` take.
    template <class Self, class MutableBuffers>
    void hand_on(Self& self, const MutableBuffers& buffers) {
        const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(head_));
        head_.erase(0, n);
        scanned(self, buffers, {}, n);
    }

    // Completes a read of `n` bytes into `buffers` once the scanner has followed them.
    template <class Self, class MutableBuffers>
    void scanned(Self& self, const MutableBuffers& buffers, boost::beast::error_code ec, std::size_t n) {
        if (!ec) {
            std::size_t left = n;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 left && it != boost::asio::buffer_sequence_end(buffers); ++it) {
                const boost::asio::mutable_buffer b = *it;
                const std::size_t take = std::min(left, b.size());
                scanner_.feed(static_cast<const unsigned char*>(b.data()), take);
                left -= take;
            }
            if (armed_ && scanner_.too_long()) return self.complete(frame_error_code(frame_error::too_long), 0);
        }
        self.complete(ec, n);
    }

    next_layer_type next_;
    FrameScanner scanner_;
    bool armed_ = false;
    // Until the handshake's final answer has begun: what has arrived of the answers so far.
    http::InterimAnswers interim_{true};
    bool answer_found_ = false;
    std::string head_;
};

// The websocket's closing steps reach the TCP stream beneath. A teardown comes once the closing
// handshake is decided (a close frame read from the daemon, or the connection failed), and how the
// TCP connection's end goes changes none of that; but Beast's read reports a teardown's failure in
// place of the close it read. A daemon that ends its connection without reading the answer to its
// close frame (a remote shell that exits) resets it, and the page would hear "Connection reset by
// peer" or "Transport endpoint is not connected" where the daemon had closed. So a teardown that
// fails closes the socket and reports nothing.
inline void teardown(boost::beast::role_type role, FrameLimitedStream& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
    if (ec) {
        boost::beast::error_code ignored;
        stream.next_layer().socket().close(ignored);
        ec = {};
    }
}

template <class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitedStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::beast::error_code)>(
        [role, &stream, started = false](auto& self, boost::beast::error_code ec = {}) mutable {
            if (!started) {
                started = true;
                using boost::beast::websocket::async_teardown;
                return async_teardown(role, stream.next_layer(), std::move(self));
            }
            if (ec) {
                boost::beast::error_code ignored;
                stream.next_layer().socket().close(ignored);
            }
            self.complete({});
        },
        handler, stream.next_layer());
}

}  // namespace vidovo
