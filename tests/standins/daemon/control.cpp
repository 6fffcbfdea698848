// The control endpoint: one JSON object per line in, one per line out. Through it a running test
// replaces the scenario and reads (or waits for) the log.
#include "standin.hpp"

namespace standin {

namespace {

// An absent key gives the fallback, but a key that is present must hold a JSON integer of zero or
// more: -1, 1.0, "5" and null are all refused rather than replaced by the fallback.
std::uint64_t count_or(const json& cmd, const char* key, std::uint64_t fallback) {
    if (!cmd.contains(key)) return fallback;
    if (!cmd[key].is_number_unsigned()) throw script_error(std::string("'") + key + "' must be a whole number");
    return cmd[key].get<std::uint64_t>();
}

// An absent key reads as an empty text, which the log takes as "entries of every kind".
std::string text_or(const json& cmd, const char* key) {
    if (!cmd.contains(key)) return {};
    if (!cmd[key].is_string()) throw script_error(std::string("'") + key + "' must be a text");
    return cmd[key].get<std::string>();
}

asio::awaitable<json> run_command(const std::string& line, world& w) {
    // With exceptions turned off, a malformed line comes back as a discarded value, so broken JSON
    // and JSON of the wrong shape end in the same error below.
    const json cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object() || !cmd.contains("op") || !cmd["op"].is_string())
        throw script_error("a command is one JSON object with an \"op\" text");
    const std::string op = cmd["op"];
    if (op == "ping") co_return json{{"ok", true}};
    if (op == "scenario") {
        if (!cmd.contains("scenario")) throw script_error("'scenario' is missing");
        // Parsing finishes before the assignment, so a scenario that is refused leaves the current
        // one in force and adds no log entry.
        w.current = parse_scenario(cmd["scenario"]);
        w.log.add({{"kind", "scenario"}});
        co_return json{{"ok", true}};
    }
    if (op == "log")
        co_return json{{"ok", true}, {"entries", w.log.after(count_or(cmd, "since", 0), text_or(cmd, "kind"))}};
    if (op == "wait") {
        auto entries = co_await w.log.wait(count_or(cmd, "since", 0), text_or(cmd, "kind"), count_or(cmd, "count", 1),
                                           millis(count_or(cmd, "timeout_ms", 5000)));
        // Counted before the entries are moved into the answer. The log's wait returns whatever
        // matched by the deadline, so coming up short is how a timeout shows.
        const bool enough = entries.size() >= count_or(cmd, "count", 1);
        co_return json{{"ok", true}, {"timed_out", !enough}, {"entries", std::move(entries)}};
    }
    if (op == "stream_release") co_return release_pairings(cmd, w);
    if (op == "ws_release") co_return release_websockets(w);
    // The returned seq can be passed as "since" later, to see just what happened after the clear.
    if (op == "clear") co_return json{{"ok", true}, {"seq", w.log.clear()}};
    if (op == "listeners") {
        json out = json::array();
        for (const auto& l : w.listeners)
            out.push_back({{"name", l.name},
                           {"role", l.role},
                           {"address", l.endpoint.address().to_string()},
                           {"port", l.endpoint.port()}});
        co_return json{{"ok", true}, {"listeners", std::move(out)}};
    }
    throw script_error("unknown op '" + op + "'");
}

// Commands on one connection run strictly in turn: a "wait" holds back the lines sent after it, so
// a test that wants to do something meanwhile needs a second connection.
template <class Socket>
asio::awaitable<void> serve_control(Socket socket, world& w) {
    std::string input;
    for (;;) {
        auto [ec, n] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(input, 256 << 20), '\n', tuple_awaitable);
        // The end of the connection and a line that outgrows the 256 MiB buffer limit both end up
        // here and close the session.
        if (ec) co_return;
        // One read may bring in several lines. n ends just after the first newline, and what
        // follows stays in the buffer for the next round.
        const std::string line = input.substr(0, n);
        input.erase(0, n);
        json answer;
        try {
            answer = co_await run_command(line, w);
        } catch (const std::exception& e) {  // script_error and the JSON library's own
            answer = {{"ok", false}, {"error", e.what()}};
        }
        const std::string out = dump_line(answer);
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), tuple_awaitable);
        if (wec) co_return;
    }
}

template <class Acceptor>
asio::awaitable<void> accept_control(Acceptor acceptor, world& w) {
    for (;;) {
        // Closing or cancelling the acceptor ends the loop; after another error it goes on
        // accepting. Each connection gets its own coroutine, so a waiting one does not hold up the
        // rest.
        auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (ec == asio::error::operation_aborted) co_return;
        if (!ec) asio::co_spawn(w.exec, serve_control(std::move(socket), w), asio::detached);
    }
}

}  // namespace

asio::awaitable<void> serve_control_tcp(tcp::acceptor acceptor, world& w) {
    return accept_control(std::move(acceptor), w);
}

asio::awaitable<void> serve_control_unix(asio::local::stream_protocol::acceptor acceptor, world& w) {
    return accept_control(std::move(acceptor), w);
}

}  // namespace standin
