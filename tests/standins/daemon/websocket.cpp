// A websocket after the upgrade: the scripted steps, then echo; every frame is logged. One task
// reads, one writes (a websocket takes one read and one write at a time). As `cat` instead, one
// task does both in turn. With a prompt, the echo is a terminal's.
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "standin.hpp"

namespace standin {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

std::string typed_line::echo(std::string_view input) {
    std::string out;
    const auto new_line = [&] {
        out += "\r\n";
        out += prompt_;
        widths_.clear();
    };
    for (const char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r' || c == '\n') {
            new_line();
        } else if (c == 0x7f || c == '\b') {
            if (widths_.empty()) continue;
            for (unsigned i = 0; i < widths_.back(); ++i) out += "\b \b";
            widths_.pop_back();
        } else if (c == 0x03) {
            out += "^C";
            new_line();
        } else if (c < 0x20) {
            out += '^';
            out += static_cast<char>(c + 0x40);
            widths_.push_back(2);
        } else if ((c & 0xc0) == 0x80) {
            out += ch;  // goes on the character before
        } else {
            out += ch;
            widths_.push_back(1);
        }
    }
    return out;
}

namespace {

struct message {
    bool text = false;
    std::string data;
};

struct conversation {
    websocket::stream<beast::tcp_stream> ws;
    ws_script script;
    std::uint64_t conn;
    world& w;
    std::deque<message> to_echo;
    std::uint64_t received = 0;
    bool reader_done = false;
    asio::steady_timer wake;                       // cancelled whenever the reader has news for the writer
    std::shared_ptr<asio::steady_timer> deafness;  // while deaf: cancelled by the release
    std::optional<typed_line> terminal;            // with a prompt

    // Returns once the socket may be read: at once, or for a deaf one at its release.
    asio::awaitable<void> until_released() {
        if (!deafness) co_return;
        co_await deafness->async_wait(tuple_awaitable);
        deafness.reset();
    }

    void log_frame(const char* dir, const char* type, std::string_view data) {
        json entry = {{"kind", "ws"}, {"conn", conn}, {"dir", dir}, {"type", type}};
        if (std::string_view(type) == "text") put_text(entry, "text", data);
        w.log.put_body(entry, "data", data);
        w.log.add(std::move(entry));
    }

    asio::awaitable<void> wait_for_news() {
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(tuple_awaitable);
    }

    void log_end(const beast::error_code& ec) {
        json end = {{"kind", "ws_end"}, {"conn", conn}};
        if (ec == websocket::error::closed) {
            end["code"] = ws.reason().code;
            end["reason"] = std::string(ws.reason().reason.c_str());
        } else {
            end["error"] = ec.message();
        }
        w.log.add(std::move(end));
    }

    asio::awaitable<void> reader() {
        co_await until_released();
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
            if (ec) {
                log_end(ec);
                break;
            }
            message m{ws.got_text(), beast::buffers_to_string(buffer.data())};
            log_frame("in", m.text ? "text" : "binary", m.data);
            ++received;
            if (terminal) {
                std::string shown = m.text ? std::string() : terminal->echo(m.data);
                if (!shown.empty()) to_echo.push_back({false, std::move(shown)});
            } else if (script.echo) {
                to_echo.push_back(std::move(m));
            }
            wake.cancel();
        }
        reader_done = true;
        wake.cancel();
    }

    // Sends back what has arrived so far, each message as it came.
    asio::awaitable<bool> echo_received() {
        while (!to_echo.empty()) {
            message m = std::move(to_echo.front());
            to_echo.pop_front();
            if (!co_await write(m.text, m.data, std::nullopt)) co_return false;
        }
        co_return true;
    }

    // Numbered lines of 64 bytes, "00000001 " then the same 53 letters and digits then CR LF, sent
    // in messages of `step.message` bytes; each message is logged by its size only. With
    // `echo_between`, what arrives meanwhile is sent back after the message going out when it came,
    // as a shell's echo of a key lands in the output of the program it runs.
    asio::awaitable<bool> write_lines(const ws_step& step) {
        static constexpr std::string_view tail = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ\r\n";
        std::string pending;
        for (std::uint64_t line = 1; line <= step.lines; ++line) {
            char number[16];
            std::snprintf(number, sizeof number, "%08llu ", static_cast<unsigned long long>(line));
            pending += number;
            pending += tail;
            while (pending.size() >= step.message || (line == step.lines && !pending.empty())) {
                const std::size_t take = std::min(pending.size(), step.message);
                ws.text(false);
                ws.auto_fragment(false);
                auto [ec, n] = co_await ws.async_write(asio::buffer(pending.data(), take), tuple_awaitable);
                if (ec) {
                    w.log.add({{"kind", "ws_error"}, {"conn", conn}, {"error", ec.message()}});
                    co_return false;
                }
                w.log.add({{"kind", "ws"}, {"conn", conn}, {"dir", "out"}, {"type", "binary"}, {"data_size", take}});
                pending.erase(0, take);
                if (step.echo_between && !co_await echo_received()) co_return false;
            }
        }
        co_return true;
    }

    asio::awaitable<bool> write(bool text, std::string_view data, std::optional<std::size_t> fragment) {
        ws.text(text);
        ws.auto_fragment(fragment.has_value());
        if (fragment) ws.write_buffer_bytes(*fragment);
        auto [ec, n] = co_await ws.async_write(asio::buffer(data), tuple_awaitable);
        if (ec) {
            w.log.add({{"kind", "ws_error"}, {"conn", conn}, {"error", ec.message()}});
            co_return false;
        }
        log_frame("out", text ? "text" : "binary", data);
        co_return true;
    }

    // Runs one step; false ends the writer.
    asio::awaitable<bool> run(const ws_step& step) {
        switch (step.what) {
            case ws_step::kind::text:
                co_return co_await write(true, step.data, step.fragment);
            case ws_step::kind::binary:
                if (step.fill_size) {
                    const std::string big(static_cast<std::size_t>(*step.fill_size), static_cast<char>(step.fill));
                    co_return co_await write(false, big, step.fragment);
                }
                co_return co_await write(false, step.data, step.fragment);
            case ws_step::kind::lines:
                co_return co_await write_lines(step);
            case ws_step::kind::ping: {
                const auto cut = step.data.substr(0, websocket::ping_data::static_capacity);
                websocket::ping_data payload(cut.data(), cut.size());
                auto [ec] = co_await ws.async_ping(payload, tuple_awaitable);
                if (!ec) log_frame("out", "ping", step.data);
                co_return !ec;
            }
            case ws_step::kind::close: {
                w.log.add({{"kind", "ws"},
                           {"conn", conn},
                           {"dir", "out"},
                           {"type", "close"},
                           {"code", step.code},
                           {"reason", step.data}});
                // Whatever the outcome, the reader sees the end and logs it.
                co_await ws.async_close(
                    websocket::close_reason(static_cast<websocket::close_code>(step.code), step.data), tuple_awaitable);
                co_return false;
            }
            case ws_step::kind::drop: {
                beast::error_code ignored;
                auto& sock = beast::get_lowest_layer(ws).socket();
                sock.shutdown(tcp::socket::shutdown_both, ignored);
                sock.close(ignored);
                w.log.add({{"kind", "ws"}, {"conn", conn}, {"dir", "out"}, {"type", "drop"}});
                co_return false;
            }
            case ws_step::kind::wait: {
                asio::steady_timer timer(ws.get_executor(), step.wait);
                co_await timer.async_wait(tuple_awaitable);
                co_return !reader_done;
            }
            case ws_step::kind::await_message: {
                const auto before = received;
                while (received == before && !reader_done) co_await wait_for_news();
                co_return !reader_done;
            }
        }
        co_return false;
    }

    // The steps, then: read at most `piece` bytes of what the client sends, send them back as one
    // message of the same kind, and only then read on. Like `cat` on a terminal, it takes no more
    // input while its output is not taken. Pieces are logged by their size only.
    asio::awaitable<void> cat(std::size_t piece) {
        bool talking = true;
        for (const auto& step : script.steps)
            if (talking && !co_await run(step)) talking = false;
        std::string buffer(piece, '\0');
        co_await until_released();
        for (;;) {
            auto [ec, n] = co_await ws.async_read_some(asio::buffer(buffer), tuple_awaitable);
            if (ec) {
                log_end(ec);
                co_return;
            }
            const bool text = ws.got_text();
            const char* type = text ? "text" : "binary";
            w.log.add({{"kind", "ws"}, {"conn", conn}, {"dir", "in"}, {"type", type}, {"data_size", n}});
            if (!talking) continue;
            ws.text(text);
            ws.auto_fragment(false);
            auto [write_ec, written] = co_await ws.async_write(asio::buffer(buffer.data(), n), tuple_awaitable);
            if (write_ec) {
                w.log.add({{"kind", "ws_error"}, {"conn", conn}, {"error", write_ec.message()}});
                talking = false;
                continue;
            }
            w.log.add({{"kind", "ws"}, {"conn", conn}, {"dir", "out"}, {"type", type}, {"data_size", n}});
        }
    }

    asio::awaitable<void> writer() {
        for (const auto& step : script.steps)
            if (reader_done || !co_await run(step)) co_return;
        if (terminal && !co_await write(false, terminal->prompt(), std::nullopt)) co_return;
        while (!reader_done) {
            if (to_echo.empty()) {
                co_await wait_for_news();
                continue;
            }
            if (!co_await echo_received()) co_return;
        }
    }
};

}  // namespace

asio::awaitable<void> serve_websocket(beast::tcp_stream stream, http::request<http::string_body> req, ws_script script,
                                      std::uint64_t conn, world& w) {
    auto exec = stream.get_executor();
    conversation c{websocket::stream<beast::tcp_stream>(std::move(stream)),
                   std::move(script),
                   conn,
                   w,
                   {},
                   0,
                   false,
                   asio::steady_timer(exec)};
    if (c.script.prompt) c.terminal.emplace(*c.script.prompt);
    c.ws.read_message_max(w.opts.ws_message_limit);
    const header_list extra = c.script.headers;
    c.ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
        for (const auto& [name, value] : extra) res.insert(name, value);
    }));
    c.ws.control_callback([&c](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) c.log_frame("in", "ping", payload);
        if (kind == websocket::frame_type::pong) c.log_frame("in", "pong", payload);
    });
    auto [ec] = co_await c.ws.async_accept(req, tuple_awaitable);
    if (ec) {
        w.log.add({{"kind", "ws_end"}, {"conn", conn}, {"error", ec.message()}});
        co_return;
    }
    if (c.script.deaf) {
        c.deafness = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
        w.deaf_sockets.push_back(c.deafness);
    }
    w.log.add({{"kind", "ws_open"}, {"conn", conn}});
    if (c.script.cat)
        co_await c.cat(*c.script.cat);
    else
        co_await (c.reader() && c.writer());
    // The writer may have stopped first (a scripted close or drop); the reader saw the end too.
}

json release_websockets(world& w) {
    std::size_t released = 0;
    for (auto& weak : w.deaf_sockets)
        if (auto deafness = weak.lock()) {
            // Expired rather than cancelled: a socket still in its steps finds it so when it comes to read.
            deafness->expires_at(asio::steady_timer::time_point::min());
            ++released;
        }
    w.deaf_sockets.clear();
    return {{"ok", true}, {"released", released}};
}

}  // namespace standin
