// Reading what another program writes, one line at a time: a child's output pipe or a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "base/text.hpp"

namespace vidovo {

// Why read_lines stopped.
enum class LinesEnd { end, error, not_utf8, stopped };

// Reads `stream` through an 8 KiB buffer and hands each line to `on_line` (a line ends at "\n"; a
// "\r" right before it goes too; a last line without "\n" counts), until the stream ends, a read
// fails, a line is not UTF-8, or `on_line` answers false. A line is kept up to `keep` bytes (cut
// at a character boundary) and the rest of it is skipped, so a writer that never ends its line
// costs no more than that.
template <class Stream, class OnLine>
boost::asio::awaitable<LinesEnd> read_lines(Stream& stream, OnLine on_line, std::size_t keep = 64 * 1024) {
    char buffer[8192];
    std::string line;
    bool overlong = false;
    auto deliver = [&]() -> std::optional<LinesEnd> {
        if (!overlong && !line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) return LinesEnd::not_utf8;
        const bool go_on = on_line(std::string_view(line));
        line.clear();
        overlong = false;
        if (!go_on) return LinesEnd::stopped;
        return std::nullopt;
    };
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer), use_tuple);
        std::string_view chunk(buffer, n);
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const auto part = chunk.substr(0, nl);
            if (!overlong) {
                line.append(part);
                if (line.size() > keep) {
                    line.resize(utf8_prefix(line, keep).size());
                    overlong = true;
                }
            }
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (auto end = deliver()) co_return *end;
        }
        if (ec) {
            if (!line.empty())
                if (auto end = deliver()) co_return *end;
            co_return ec == boost::asio::error::eof ? LinesEnd::end : LinesEnd::error;
        }
    }
}

}  // namespace vidovo
