// The websocket bridge against the stand-in daemon (this computer's daemon on 127.0.0.1:7313, the
// connect service on :7314, peers on tailnet addresses; inside a private network namespace):
// opening and its refusals, messages both ways, the ends of a socket, the page going away, the
// limits, and the routes. What must never reach a daemon is proven absent by the stand-in's log.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "app/dispatch.hpp"
#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "connect/connect.hpp"
#include "core/app_state.hpp"
#include "core/core.hpp"
#include "daemon/daemon.hpp"
#include "net/ws_queue.hpp"
#include "standins/daemon/client.hpp"
#include "support/descriptor_support.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"
#include "support/memory_support.hpp"
#include "ws/bridge.hpp"

namespace vidovo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The page's end of one socket: records messages, and can go away (reload or close) like a page, or
// end as the shell ends a channel one of whose messages cannot reach the page in time.
class PageChannel : public shell::Channel {
public:
    std::uint64_t id() const override { return 7; }
    void send(shell::Value message) override {
        {
            std::lock_guard lock(mutex_);
            if (cut_) return;
            const std::string text = message.dump();
            kind_first_ = kind_first_ && text.starts_with("{\"kind\":");
            json parsed = json::parse(text);
            if (parsed["kind"] == "binary") output_bytes_ += parsed["bytes"].get<std::uint64_t>();
            if (parsed["kind"] == "text") output_bytes_ += parsed["data"].get_ref<const std::string&>().size();
            messages_.push_back(std::move(parsed));
        }
        cv_.notify_all();
    }
    bool alive() const override { return alive_.load(); }
    void go_away() { alive_ = false; }
    void end_with(std::function<shell::Value(const std::string&)> last) override {
        std::lock_guard lock(mutex_);
        last_ = std::move(last);
    }
    // Ends the channel for `failure`: the page gets its last message, if it has one, and nothing after.
    void cut(const std::string& failure) {
        {
            std::lock_guard lock(mutex_);
            if (last_) messages_.push_back(json::parse(last_(failure).dump()));
            cut_ = true;
            alive_ = false;
        }
        cv_.notify_all();
    }
    // Every message so far had "kind" as its first member.
    bool kind_first() const {
        std::lock_guard lock(mutex_);
        return kind_first_;
    }

    // The waits end on what they wait for; their limits only catch a hang, so they allow for a
    // machine beside other work (tens of MiB through the stand-in took over 30 s at a load of 75).
    // The messages once there are at least `count` (or all there are after `limit`).
    std::vector<json> wait(std::size_t count, std::chrono::milliseconds limit = 60s) const {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
        return messages_;
    }
    // The messages once `last` has come (or all there are after `limit`).
    std::vector<json> wait_for(const json& last, std::chrono::milliseconds limit = 60s) const {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return !messages_.empty() && messages_.back() == last; });
        return messages_;
    }
    std::vector<json> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The daemon's bytes received so far, of output and of text messages, once more than `above` (or
    // what there is after `limit`).
    std::uint64_t output_bytes(std::uint64_t above = 0, std::chrono::milliseconds limit = 0s) const {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return output_bytes_ > above; });
        return output_bytes_;
    }
    // Waits for the close message and answers its reason.
    std::string close_reason(std::chrono::milliseconds limit = 60s) const {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return !messages_.empty() && messages_.back()["kind"] == "close"; });
        if (messages_.empty() || messages_.back()["kind"] != "close") return "(no close message)";
        return messages_.back()["reason"];
    }

private:
    std::atomic<bool> alive_{true};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<json> messages_;
    std::uint64_t output_bytes_ = 0;
    bool kind_first_ = true;
    std::function<shell::Value(const std::string&)> last_;
    bool cut_ = false;
};

json rule(json match, json reply) {
    match["reply"] = std::move(reply);
    return match;
}

// A scripted websocket on the terminal route of this computer's daemon.
json terminal_script(json script) {
    return {{"rules", json::array({rule({{"path", "/v1/terminal"}, {"upgrade", true}}, {{"websocket", script}})})}};
}

// A text message as the page gets it, with how many bytes it counts for.
json text_event(const std::string& data) { return {{"kind", "text"}, {"data", data}, {"bytes", data.size()}}; }
// Output as the page gets it: the text decoded from the daemon's bytes, and how many bytes it took.
json binary_event(const std::string& text, std::uint64_t bytes) {
    return {{"kind", "binary"}, {"data", text}, {"bytes", bytes}};
}
const json open_event = {{"kind", "open"}};

// The messages with each run of output joined into one: output that has arrived together may go to
// the page as one message, so only the runs between other messages are fixed.
std::vector<json> output_runs(const std::vector<json>& messages) {
    std::vector<json> runs;
    for (const auto& m : messages) {
        if (m["kind"] == "binary" && !runs.empty() && runs.back()["kind"] == "binary") {
            runs.back()["data"] = runs.back()["data"].get<std::string>() + m["data"].get<std::string>();
            runs.back()["bytes"] = runs.back()["bytes"].get<std::uint64_t>() + m["bytes"].get<std::uint64_t>();
        } else {
            runs.push_back(m);
        }
    }
    return runs;
}

class WsBridge : public ::testing::Test {
protected:
    WsBridge() {
        state.timings.connect.gate_memo = 0s;  // each test meets the gate afresh
        set_daemon_host_override(std::nullopt);
    }
    ~WsBridge() override { runtime.stop(); }

    std::string open_text(const Result<std::uint64_t>& r) { return r ? std::to_string(*r) : r.error().text(); }

    // Starts `ws_open` on a channel that ends as the command's does (its argument is read with its
    // last message); its answer comes through the future.
    std::future<std::optional<Result<std::uint64_t>>> start_open(const std::string& ip, const std::string& path,
                                                                 std::shared_ptr<PageChannel> page) {
        page->end_with(ws_undelivered_close);
        auto wrapped = [](AppState& s, Result<DaemonTarget> t, std::string p,
                          shell::ChannelPtr ch) -> asio::awaitable<std::optional<Result<std::uint64_t>>> {
            co_return co_await ws_open(s, std::move(t), std::move(p), std::move(ch));
        };
        return asio::co_spawn(runtime.executor(), wrapped(state, parse_daemon_target(ip), path, std::move(page)),
                              asio::use_future);
    }
    Result<std::uint64_t> open(const std::string& ip, const std::string& path, std::shared_ptr<PageChannel> page) {
        return std::move(*start_open(ip, path, std::move(page)).get());
    }

    // Opens the terminal of this computer and answers its id (the test fails when it does not open).
    std::uint64_t open_terminal(const std::shared_ptr<PageChannel>& page) {
        auto id = open("local", "/v1/terminal?cols=80&rows=24", page);
        EXPECT_TRUE(id) << open_text(id);
        return id ? *id : 0;
    }

    // Terminals of this computer that take all the room sockets have under a ceiling of 8 exchanges
    // (net/turns.hpp), each with its page.
    struct Terminals {
        std::vector<std::shared_ptr<PageChannel>> pages;
        std::vector<std::uint64_t> ids;
    };
    Terminals fill_the_room_for_sockets() {
        Terminals open;
        for (int i = 0; i < 6; ++i) {
            open.pages.push_back(std::make_shared<PageChannel>());
            open.ids.push_back(open_terminal(open.pages.back()));
        }
        return open;
    }

    bool registered(std::uint64_t id) {
        std::lock_guard lock(state.ws_sockets->mutex);
        return state.ws_sockets->sockets.contains(id);
    }

    // The bytes the stand-in has sent on websockets since `since`.
    std::uint64_t sent_since(std::uint64_t since) {
        std::uint64_t n = 0;
        for (const auto& e : zvd.log("ws", since))
            if (e["dir"] == "out") n += e["data_size"].get<std::uint64_t>();
        return n;
    }
    // The same once its sends have stopped: once it has told the same count `looks` times in a row.
    // Each look is an answer of the stand-in's one event loop, which runs its sends too, so the loop
    // has run that many times without sending more however little time a loaded machine gave it.
    std::uint64_t sent_once_still(std::uint64_t since, int looks = 10) {
        std::uint64_t before = sent_since(since);
        for (int same = 0; same < looks;) {
            std::this_thread::sleep_for(20ms);  // room for what was under way to go on
            const std::uint64_t now = sent_since(since);
            same = now == before ? same + 1 : 0;
            before = now;
        }
        return before;
    }

    // Waits for the stand-in to see the end of a websocket; answers that log entry.
    json ws_end(std::uint64_t since) { return zvd.wait("ws_end", since).at(0); }

    static json frames_in(const json& log) {
        json in = json::array();
        for (const auto& e : log)
            if (e["dir"] == "in" && (e["type"] == "text" || e["type"] == "binary"))
                in.push_back({e["type"], e["type"] == "text" ? e["text"] : json(e["data_b64"])});
        return in;
    }

    standin::daemon_process zvd{{{"local", "127.0.0.1:7313"},
                                 {"connect", "127.0.0.1:7314"},
                                 {"peer-a", "100.101.102.103:7313"},
                                 {"peer-b", "[fd7a:115c:a1e0::1]:7313"}}};
    AppState state;
    Runtime runtime{2, 1};
};

TEST_F(WsBridge, OpensAndCarriesTextAndBinaryMessagesBothWaysInOrder) {
    const auto since = zvd.clear();
    auto page = std::make_shared<PageChannel>();
    const std::uint64_t id = open_terminal(page);
    ASSERT_EQ(id, 1u);
    EXPECT_TRUE(registered(id));

    const std::string bytes("\x00\xff\x10 binary", 10);
    ASSERT_TRUE(ws_send(*state.ws_sockets, id, "text", "hello"));
    ASSERT_TRUE(ws_send(*state.ws_sockets, id, "binary", base64_encode(bytes)));
    ASSERT_TRUE(ws_send(*state.ws_sockets, id, "binary", ""));
    ASSERT_TRUE(ws_send(*state.ws_sockets, id, "resize", R"({"cols":100})"));  // any other kind is text

    // The stand-in echoes each message as it came; the two binary ones may come to the page as one.
    const auto got = output_runs(page->wait_for(text_event(R"({"cols":100})")));
    const std::vector<json> want = {open_event, text_event("hello"), binary_event("\x00\uFFFD\x10 binary"s, 10),
                                    text_event(R"({"cols":100})")};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(page->kind_first());

    const json in = frames_in(zvd.wait("ws", since, 8));
    EXPECT_EQ(in, json::parse(R"([["text","hello"],["binary","AP8QIGJpbmFyeQ=="],["binary",""],
                                  ["text","{\"cols\":100}"]])"));
}

// This process's TCP connections to `port` on loopback.
std::vector<int> connections_to(std::uint16_t port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            found.push_back(fd);
    }
    return found;
}

// Whether this process's TCP connections to `port` on loopback send small writes at once (Nagle's
// algorithm off), one answer per connection.
std::vector<bool> no_delay_to(std::uint16_t port) {
    std::vector<bool> found;
    for (const int fd : connections_to(port)) {
        int on = 0;
        socklen_t size = sizeof on;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0) found.push_back(on != 0);
    }
    return found;
}

// The bytes that have arrived on this process's connections to `port` and wait there unread.
std::uint64_t unread_from(std::uint16_t port) {
    std::uint64_t total = 0;
    for (const int fd : connections_to(port)) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) == 0) total += static_cast<std::uint64_t>(waiting);
    }
    return total;
}

TEST_F(WsBridge, KeysGoToTheDaemonWithoutWaitingForTheLastOnesAcknowledgement) {
    auto page = std::make_shared<PageChannel>();
    const std::uint64_t id = open_terminal(page);
    // The socket's connection, and any the daemon client keeps open beside it.
    const std::vector<bool> connections = no_delay_to(7313);
    EXPECT_FALSE(connections.empty());
    for (const bool on : connections) EXPECT_TRUE(on);
    ws_close(*state.ws_sockets, id);
    EXPECT_EQ(page->close_reason(), "closed");
}

// The threads of this process now.
std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Rounds of sockets opened side by side, each echoing a message and then closed: whatever a socket
// starts ends with it. The first round meets every pool that is made on first use (Asio's own
// included); the rounds after it leave the thread count where that one left it.
TEST_F(WsBridge, RepeatedRoundsOfSocketsLeaveTheThreadCountFlat) {
    constexpr int sockets_per_round = 25;
    const auto round = [&] {
        std::vector<std::pair<std::shared_ptr<PageChannel>, std::uint64_t>> open;
        for (int i = 0; i < sockets_per_round; ++i) {
            auto page = std::make_shared<PageChannel>();
            const auto id = open_terminal(page);
            ASSERT_TRUE(ws_send(*state.ws_sockets, id, "text", "echo " + std::to_string(i)));
            open.emplace_back(std::move(page), id);
        }
        for (auto& [page, id] : open) {
            ASSERT_EQ(page->wait(2).size(), 2u) << "no echo on socket " << id;
            ws_close(*state.ws_sockets, id);
            ASSERT_EQ(page->close_reason(), "closed");
            EXPECT_FALSE(registered(id));
        }
    };
    round();
    const auto after_first = thread_count();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        round();
        EXPECT_LE(thread_count(), after_first);
    }
}

TEST_F(WsBridge, HandshakeCarriesExactlyTheUpgradeHeadersAndThePathAsGiven) {
    const auto since = zvd.clear();
    auto page = std::make_shared<PageChannel>();
    open_terminal(page);

    const json request = zvd.wait("request", since).at(0);
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["target"], "/v1/terminal?cols=80&rows=24");
    EXPECT_EQ(request["version"], "1.1");
    const json& headers = request["headers"];
    ASSERT_EQ(headers.size(), 5u) << headers.dump();
    EXPECT_EQ(headers[0], json::array({"Host", "127.0.0.1:7313"}));
    EXPECT_EQ(headers[1], json::array({"Connection", "Upgrade"}));
    EXPECT_EQ(headers[2], json::array({"Upgrade", "websocket"}));
    EXPECT_EQ(headers[3], json::array({"Sec-WebSocket-Version", "13"}));
    EXPECT_EQ(headers[4][0], "Sec-WebSocket-Key");
    auto key = base64_decode(headers[4][1].get<std::string>());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 16u);
}

TEST_F(WsBridge, IdsCountUpFromOneAndAFailedOpenTakesNone) {
    auto page = std::make_shared<PageChannel>();
    EXPECT_EQ(open_text(open("local", "/v1/terminal", page)), "1");
    EXPECT_EQ(open_text(open("local", "/v1/nothing-here", std::make_shared<PageChannel>())).substr(0, 9), "http_404:");
    EXPECT_EQ(open_text(open("local", "/v1/terminal", page)), "2");
}

TEST_F(WsBridge, DaemonMessagesArriveAsTextOrDecodedOutputAndPingsAreAnsweredNotForwarded) {
    const auto b64 = [](std::string_view bytes) { return base64_encode(bytes); };
    zvd.set_scenario(terminal_script({{"echo", false},
                                      {"steps", json::array({{{"text", "héllo"}},
                                                             {{"ping", "are you there"}},
                                                             {{"binary_b64", "AAEC/w=="}},
                                                             {{"binary_b64", ""}},
                                                             {{"text", "x"}, {"fragment", 8}},
                                                             {{"binary_size", 20}, {"fill", 65}, {"fragment", 8}},
                                                             // a euro sign cut after its second byte
                                                             {{"binary_b64", b64("1 \xE2\x82")}},
                                                             {{"binary_b64", b64("\xAC 2")}},
                                                             // a sequence the output never completes
                                                             {{"binary_b64", b64("\xF0\x9F")}},
                                                             {{"wait_ms", 100}},
                                                             {{"close", {{"code", 4001}, {"reason", "bye"}}}}})}}));
    const auto since = zvd.clear();
    auto page = std::make_shared<PageChannel>();
    const std::uint64_t id = open_terminal(page);

    EXPECT_EQ(page->close_reason(), "closed by remote");
    const std::vector<json> want = {open_event,
                                    text_event("héllo"),
                                    binary_event("\x00\x01\x02\uFFFD"s, 4),
                                    text_event("x"),
                                    binary_event(std::string(20, 'A') + "1 € 2\uFFFD", 29),
                                    {{"kind", "close"}, {"reason", "closed by remote"}}};
    EXPECT_EQ(output_runs(page->messages()), want);
    EXPECT_FALSE(registered(id));
    EXPECT_EQ(ws_send(*state.ws_sockets, id, "text", "late").error().text(), "socket closed");

    // The page hears of the close once this side has answered it; the stand-in reads that answer,
    // and the pong before it, in its own time, and ends the socket after it.
    zvd.wait("ws_end", since, 1, 60s);
    bool pong = false;
    for (const auto& e : zvd.log("ws", since)) pong = pong || (e["dir"] == "in" && e["type"] == "pong");
    EXPECT_TRUE(pong) << "the ping was not answered";
}

TEST_F(WsBridge, EveryEndOfASocketSendsExactlyOneCloseMessage) {
    struct Case {
        const char* name;
        json script;  // null: the built-in echo
        std::string reason;
    };
    const Case cases[] = {
        {"the daemon closes", {{"steps", json::array({{{"close", true}}})}}, "closed by remote"},
        // As a remote shell that exits: its daemon reads no answer to its close frame, so ending
        // the connection resets it while this side takes its part of the close down.
        {"the daemon closes and ends the connection later",
         {{"steps", json::array({{{"close", {{"code", 1000}, {"reason", "bye"}}}, {"linger_ms", 500}}})}},
         "closed by remote"},
        {"the connection drops", {{"steps", json::array({{{"drop", true}}})}}, "closed by remote"},
        {"ws_close", nullptr, "closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvd.set_scenario(c.script.is_null() ? json::object() : terminal_script(c.script));
        const auto since = zvd.clear();
        auto page = std::make_shared<PageChannel>();
        const std::uint64_t id = open_terminal(page);
        if (c.script.is_null()) ws_close(*state.ws_sockets, id);
        EXPECT_EQ(page->close_reason(), c.reason);
        ws_end(since);
        // Nothing may follow the close message: looked at once the socket has let go of the page.
        ASSERT_TRUE(leaf_test::wait_until([&] { return page.use_count() == 1; })) << "the socket still holds the page";
        const auto got = page->messages();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], open_event);
        EXPECT_FALSE(registered(id));
        ws_close(*state.ws_sockets, id);  // an ended socket is accepted silently
    }
}

// The page draws slowly, or a daemon floods it with text messages: the bridge holds the daemon's
// sends in the daemon's socket instead of piling them up here and in the page, whatever their kind,
// and everything arrives in order once the page acknowledges what it took.
TEST_F(WsBridge, APageThatIsBehindHoldsTheDaemonsSendsAndGetsEveryByteInOrder) {
    constexpr std::uint64_t lines = 1u << 20;  // 64 MiB, far more than fits in the sockets between
    constexpr std::uint64_t total = lines * 64;
    constexpr std::uint64_t message = 65536;
    for (const std::string type : {"binary", "text"}) {
        SCOPED_TRACE(type);
        zvd.set_scenario(
            terminal_script({{"echo", false}, {"steps", json::array({{{"lines", lines}, {"type", type}}})}}));
        const auto since = zvd.clear();
        auto page = std::make_shared<PageChannel>();
        const std::uint64_t id = open_terminal(page);
        const auto sent = [&] { return sent_since(since); };

        // Nothing acknowledged: the page gets the limit's worth, then the stand-in's sends stop.
        ASSERT_GT(page->output_bytes(ws_unacked_limit, 20s), ws_unacked_limit);
        const std::uint64_t before = sent_once_still(since);
        EXPECT_LT(before, total) << "the stand-in sent everything: nothing held it";
        EXPECT_LE(page->output_bytes(), ws_unacked_limit + message);
        // Still held: neither side moves without an acknowledgement.
        EXPECT_EQ(sent_once_still(since), before);
        EXPECT_LE(page->output_bytes(), ws_unacked_limit + message);

        // The page catches up, acknowledging what it has, until all of it has come. Output that piled
        // up in the sockets meanwhile goes over in pieces larger than the daemon's messages; text
        // messages go one by one, as they came.
        const std::size_t held_back = page->messages().size();
        std::uint64_t acked = 0;
        while (acked < total) {
            const std::uint64_t got = page->output_bytes(acked, 20s);
            if (got == acked) break;
            ws_ack(*state.ws_sockets, id, got - acked);
            acked = got;
        }
        ASSERT_EQ(acked, total);
        std::string output;
        output.reserve(total);
        std::uint64_t largest_later = 0;
        const auto messages = page->messages();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& m = messages[i];
            if (m["kind"] != type) continue;
            output += m["data"].get_ref<const std::string&>();
            const auto bytes = m.value("bytes", std::uint64_t{0});
            if (type == "text") {
                EXPECT_EQ(bytes, m["data"].get_ref<const std::string&>().size()) << "what the page acknowledges";
            }
            EXPECT_LE(bytes, type == "text" ? message : ws_output_batch + message);
            if (i >= held_back) largest_later = std::max(largest_later, bytes);
        }
        if (type == "binary") {
            EXPECT_GT(largest_later, message) << "what had piled up came one daemon message at a time";
        }
        ASSERT_EQ(output.size(), total);
        char expected[65];
        for (std::uint64_t line = 1; line <= lines; ++line) {
            std::snprintf(expected, sizeof expected, "%08llu abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ\r\n",
                          static_cast<unsigned long long>(line));
            if (output.compare((line - 1) * 64, 64, expected) != 0) {
                ADD_FAILURE() << "line " << line << " reads " << output.substr((line - 1) * 64, 64);
                break;
            }
        }
        EXPECT_EQ(sent(), total);
        ws_close(*state.ws_sockets, id);
        EXPECT_EQ(page->close_reason(), "closed");
    }
}

// TCP buffer settings (`tcp_rmem`, `tcp_wmem`: "min default max") for the connections opened while
// it lives. Only inside this test's own network namespace, whose settings nothing else shares.
class TcpBuffers {
public:
    TcpBuffers(std::initializer_list<std::pair<const char*, const char*>> settings) {
        const char* outer = std::getenv("VIDOVO_NETNS_OUTER");
        if (!outer || std::filesystem::read_symlink("/proc/self/ns/net").string() == outer) return;
        wanted_ = settings.size();
        for (const auto& [name, value] : settings) {
            const std::string path = std::string("/proc/sys/net/ipv4/") + name;
            std::string before;
            std::ifstream in(path);
            if (!std::getline(in, before)) continue;
            std::ofstream out(path);
            if (!(out << value << '\n' << std::flush)) continue;
            saved_.emplace_back(path, before);
        }
    }
    TcpBuffers(const TcpBuffers&) = delete;
    TcpBuffers& operator=(const TcpBuffers&) = delete;
    ~TcpBuffers() {
        for (const auto& [path, value] : saved_) std::ofstream(path) << value << '\n';
    }
    bool set() const { return wanted_ > 0 && saved_.size() == wanted_; }

private:
    std::size_t wanted_ = 0;
    std::vector<std::pair<std::string, std::string>> saved_;
};

// The socket buffers of a real link (at most 256 KiB each way), in place of loopback's, which grow
// to tens of MiB.
struct LinkBuffers : TcpBuffers {
    LinkBuffers() : TcpBuffers{{"tcp_rmem", "4096 65536 262144"}, {"tcp_wmem", "4096 65536 262144"}} {}
};

// However large the system makes a connection's receive buffer (set here by its default; loopback's
// grows to tens of MiB on its own on some systems), what the daemon sends while the page is behind
// waits in the daemon, not unread in this process's socket: the page's acknowledgements are what
// hold a flood back, and a key's echo would wait behind all that piled up in between. And however the
// daemon's own send buffer grows (to 4 MiB under the usual limit set here), what the daemon has
// handed its kernel beyond what the page got stays below what the page itself may hold.
TEST_F(WsBridge, OutputForAPageThatIsBehindWaitsInTheDaemonAndLessOfItThanThePageHolds) {
    const TcpBuffers roomy{{"tcp_rmem", "4096 33554432 33554432"}, {"tcp_wmem", "4096 16384 4194304"}};
    ASSERT_TRUE(roomy.set()) << "the socket buffers could not be set";
    constexpr std::uint64_t lines = 1u << 20;  // 64 MiB, more than fits in the sockets between
    zvd.set_scenario(terminal_script({{"echo", false}, {"steps", json::array({{{"lines", lines}}})}}));
    const auto since = zvd.clear();
    auto page = std::make_shared<PageChannel>();
    const std::uint64_t id = open_terminal(page);

    ASSERT_GT(page->output_bytes(ws_unacked_limit, 20s), ws_unacked_limit);
    const std::uint64_t sent = sent_once_still(since);
    ASSERT_LT(sent, lines * 64) << "the stand-in sent everything: nothing held it";
    EXPECT_LE(unread_from(7313), 2u * ws_loopback_receive_buffer);  // the kernel keeps twice what is asked for
    EXPECT_LE(sent - page->output_bytes(), ws_unacked_limit) << "between the daemon and the page";
    ws_close(*state.ws_sockets, id);
    EXPECT_EQ(page->close_reason(), "closed");
}

// Numbered lines of 64 bytes, `lines` of them: text whose order can be checked.
std::string numbered_lines(std::uint64_t lines) {
    std::string text;
    text.reserve(lines * 64);
    char line[65];
    for (std::uint64_t i = 1; i <= lines; ++i) {
        std::snprintf(line, sizeof line, "%08llu abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ\r\n",
                      static_cast<unsigned long long>(i));
        text.append(line, 64);
    }
    return text;
}

// Sends `text` as binary messages of `piece` bytes, each once the socket has room for more, as the
// page does: answers the first failure's text, or "sent" once every message is queued.
asio::awaitable<std::string> send_in_pieces(std::shared_ptr<WsSockets> sockets, std::uint64_t id, std::string text,
                                            std::size_t piece = 64 * 1024) {
    for (std::size_t at = 0; at < text.size(); at += piece) {
        auto sent = ws_send(*sockets, id, "binary", base64_encode(std::string_view(text).substr(at, piece)));
        if (!sent) co_return sent.error().text();
        auto room = co_await ws_room(std::move(*sent));
        if (!room) co_return room.error().text();
    }
    co_return "sent";
}

// Piece numbers written as runs ("0-41 43" for 0, 1, ..., 41, 43), so that long lists that differ
// read at a glance; -1 is the text message, -2 a message that is no whole piece.
std::string runs_of(const std::vector<long>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size();) {
        std::size_t end = i + 1;
        while (items[i] >= 0 && end < items.size() && items[end] == items[end - 1] + 1) ++end;
        const auto name = [](long n) { return n == -1 ? std::string("text") : n == -2 ? "a part" : std::to_string(n); };
        text += (text.empty() ? "" : " ") + name(items[i]) + (end - i > 1 ? "-" + name(items[end - 1]) : "");
        i = end;
    }
    return text;
}

// The answer of a message `ws_send` queued: "" once sent, else the refusal.
asio::awaitable<std::string> answer_text(WsSent sent) {
    const Status room = co_await ws_room(std::move(sent));
    co_return room ? std::string() : room.error().text();
}

// The output the page got so far, joined.
std::string output_of(const std::vector<json>& messages) {
    std::string output;
    for (const auto& m : messages)
        if (m["kind"] == "binary") output += m["data"].get_ref<const std::string&>();
    return output;
}

// A daemon that takes more input only once it has written back the last (`cat` on a terminal) meets a
// paste far larger than the sockets between hold: the input waits for the output, the output for the
// page's acknowledgements, and those must not wait behind the input.
TEST_F(WsBridge, APasteIntoADaemonThatEchoesAsItReadsComesBackWholeWhileThePageAcknowledges) {
    const LinkBuffers link;
    ASSERT_TRUE(link.set()) << "this test needs a network namespace of its own";
    constexpr std::uint64_t lines = 1u << 18;  // 16 MiB, five times what the link and the bridge hold
    zvd.set_scenario(terminal_script({{"cat", 16384}}));
    auto page = std::make_shared<PageChannel>();
    const std::uint64_t id = open_terminal(page);
    const std::string paste = numbered_lines(lines);
    auto sending = asio::co_spawn(runtime.executor(), send_in_pieces(state.ws_sockets, id, paste), asio::use_future);

    // The page draws at once and acknowledges what it got; the output must keep moving.
    std::uint64_t acked = 0;
    while (acked < paste.size()) {
        const std::uint64_t got = page->output_bytes(acked, 20s);
        ASSERT_GT(got, acked) << "nothing came back for 20 s after " << acked << " of " << paste.size() << " bytes";
        ws_ack(*state.ws_sockets, id, got - acked);
        acked = got;
    }
    EXPECT_EQ(acked, paste.size());
    EXPECT_EQ(sending.get(), "sent");
    EXPECT_TRUE(output_of(page->messages()) == paste) << "the echo came back out of order or changed";
    ws_close(*state.ws_sockets, id);
    EXPECT_EQ(page->close_reason(), "closed");
}

// The same daemon and paste with a page that acknowledges nothing: everything stands still. Closing
// the socket, or the page going away, still ends it within the close limit, and the daemon's
// connection with it.
TEST_F(WsBridge, AStalledSocketEndsWithinTheCloseLimitWhenClosedOrWhenItsPageIsGone) {
    const LinkBuffers link;
    ASSERT_TRUE(link.set()) << "this test needs a network namespace of its own";
    state.timings.ws.close_limit = 500ms;
    state.timings.ws.page_check = 100ms;
    const std::string paste = numbered_lines(1u << 18);
    for (const bool page_goes : {false, true}) {
        SCOPED_TRACE(page_goes ? "the page goes away" : "ws_close");
        zvd.set_scenario(terminal_script({{"cat", 16384}}));
        const auto since = zvd.clear();
        auto page = std::make_shared<PageChannel>();
        const std::uint64_t id = open_terminal(page);
        auto sending =
            asio::co_spawn(runtime.executor(), send_in_pieces(state.ws_sockets, id, paste), asio::use_future);
        ASSERT_GT(page->output_bytes(ws_unacked_limit, 20s), ws_unacked_limit);  // the page is now behind

        if (page_goes)
            page->go_away();
        else
            ws_close(*state.ws_sockets, id);
        EXPECT_EQ(page->close_reason(), "closed");
        EXPECT_FALSE(registered(id));
        EXPECT_NO_THROW(zvd.wait("ws_end", since, 1, leaf_test::hang_limit)) << "the daemon's connection is still open";
        std::size_t closes = 0;
        for (const auto& m : page->messages()) closes += m["kind"] == "close";
        EXPECT_EQ(closes, 1u);
        // The sender that waited for room hears that the socket has gone.
        ASSERT_EQ(sending.wait_for(leaf_test::hang_limit), std::future_status::ready);
        EXPECT_EQ(sending.get(), "socket closed");
    }
}

// A daemon that never reads, and 64 MiB sent to it. A sender that does not wait for the answers is
// refused once the socket holds its limit, and this process holds no more than that; one that waits
// for each answer, as the page does, is told once nothing has been taken for a while.
TEST_F(WsBridge, ADaemonThatNeverReadsHoldsAtMostTheInputLimit) {
    const LinkBuffers link;
    ASSERT_TRUE(link.set()) << "this test needs a network namespace of its own";
    state.timings.ws.input_stall = 500ms;
    state.timings.ws.close_limit = 500ms;
    constexpr std::size_t piece = 64 * 1024;
    // What the link takes before the daemon's reading would matter: its buffers, and the message
    // being written.
    constexpr std::uint64_t in_flight = 1u << 20;
    const std::string paste = numbered_lines((64u << 20) / 64);

    {
        SCOPED_TRACE("a sender that does not wait");
        zvd.set_scenario(terminal_script({{"cat", 16384}, {"steps", json::array({{{"wait_ms", 600000}}})}}));
        auto page = std::make_shared<PageChannel>();
        const std::uint64_t id = open_terminal(page);
        const long peak_before = memory_test::peak_rss_kib();
        std::uint64_t accepted = 0;
        std::set<std::string> refusals;
        for (std::size_t at = 0; at < paste.size(); at += piece) {
            auto sent =
                ws_send(*state.ws_sockets, id, "binary", base64_encode(std::string_view(paste).substr(at, piece)));
            if (sent)
                accepted += piece;
            else
                refusals.insert(sent.error().text());
        }
        EXPECT_EQ(refusals, std::set<std::string>{std::string(ws_input_full)});
        EXPECT_LE(accepted, ws_input_limit + in_flight);
        if (memory_test::peaks_count_only_held_memory) {
            EXPECT_LT(memory_test::peak_rss_kib() - peak_before, 16 * 1024);
        }
        ws_close(*state.ws_sockets, id);
        EXPECT_EQ(page->close_reason(), "closed");
    }
    {
        SCOPED_TRACE("a sender that waits for each answer");
        zvd.set_scenario(terminal_script({{"cat", 16384}, {"steps", json::array({{{"wait_ms", 600000}}})}}));
        auto page = std::make_shared<PageChannel>();
        const std::uint64_t id = open_terminal(page);
        const auto started = std::chrono::steady_clock::now();
        auto sending =
            asio::co_spawn(runtime.executor(), send_in_pieces(state.ws_sockets, id, paste), asio::use_future);
        ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(sending.get(), "the terminal has taken none of the input for 0.5 s");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
        EXPECT_TRUE(registered(id));  // the socket stays open: the daemon may yet read
        ws_close(*state.ws_sockets, id);
        EXPECT_EQ(page->close_reason(), "closed");
    }
}

// A remote program that stops taking input for longer than the stall limit, then takes everything:
// a message refused for the stall never reaches it, not even in part, and every message answered as
// sent does, whole and in order. Both for a sender that waits for each answer before the next
// message (the page) and for one that sends everything at once, whose messages wait for room side
// by side.
TEST_F(WsBridge, InputRefusedForAStallIsNeverSentAndInputAnsweredAsSentAllArrives) {
    const LinkBuffers link;
    ASSERT_TRUE(link.set()) << "this test needs a network namespace of its own";
    state.timings.ws.input_stall = 1s;
    constexpr std::size_t piece = 64 * 1024;
    // Twice what the socket may hold, and far more than the link holds besides.
    const std::string paste = numbered_lines((8u << 20) / 64);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < paste.size(); at += piece) pieces.push_back(paste.substr(at, piece));
    const std::string stalled = "the terminal has taken none of the input for 1 s";

    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once ? "all at once" : "one message at a time");
        zvd.set_scenario(terminal_script({{"echo", false}, {"deaf", true}}));
        const auto since = zvd.clear();
        auto page = std::make_shared<PageChannel>();
        const std::uint64_t id = open_terminal(page);

        // Each piece's answer: "" for sent, else the refusal; a piece not tried has none.
        std::vector<std::optional<std::string>> answers(pieces.size());
        if (at_once) {
            std::vector<std::pair<std::size_t, std::future<std::string>>> waiting;
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                auto sent = ws_send(*state.ws_sockets, id, "binary", base64_encode(pieces[i]));
                if (!sent)
                    answers[i] = sent.error().text();
                else
                    waiting.emplace_back(
                        i, asio::co_spawn(runtime.executor(), answer_text(std::move(*sent)), asio::use_future));
            }
            for (auto& [i, answer] : waiting) {
                ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "piece " << i << " was never answered";
                answers[i] = answer.get();
            }
        } else {
            auto sender = [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < pieces.size(); ++i) {
                    auto sent = ws_send(*state.ws_sockets, id, "binary", base64_encode(pieces[i]));
                    if (!sent) {
                        answers[i] = sent.error().text();
                        co_return;
                    }
                    answers[i] = co_await answer_text(std::move(*sent));
                    if (!answers[i]->empty()) co_return;
                }
            };
            auto done = asio::co_spawn(runtime.executor(), sender(), asio::use_future);
            ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        }
        // The queued messages are answered in order: sent, then refused for the stall (every message
        // that waited, when they came at once). A message refused for want of room was never queued;
        // such refusals fall wherever the socket was full when the message came, which, while the
        // link still takes some of what is being written, may be between queued ones.
        std::vector<std::size_t> answered_sent;
        std::size_t stall_refusals = 0, room_refusals = 0;
        std::string order;
        for (std::size_t i = 0; i < pieces.size() && answers[i]; ++i) {
            const std::string& a = *answers[i];
            room_refusals += a == ws_input_full;
            if (a == ws_input_full) continue;
            const std::string kind = a.empty() ? "sent" : a == stalled ? "stalled" : a;
            if (!order.ends_with(kind)) order += (order.empty() ? "" : " ") + kind;
            if (a.empty()) answered_sent.push_back(i);
            stall_refusals += a == stalled;
        }
        EXPECT_EQ(order, "sent stalled");
        EXPECT_GT(stall_refusals, at_once ? 1u : 0u);
        // All at once, more was sent than the socket may hold.
        EXPECT_EQ(room_refusals > 0, at_once);

        // The program takes input again, and input given now goes after what was sent before. Given
        // once what was answered as sent has reached it, so that the program's catching up, however
        // slow on a loaded machine, is no stall of the message given now.
        zvd.control({{"op", "ws_release"}});
        for (std::size_t count = answered_sent.size(); frames_in(zvd.log("ws", since)).size() < answered_sent.size();
             ++count)
            zvd.wait("ws", since, count, 20s);
        auto last = ws_send(*state.ws_sockets, id, "text", "after the stall");
        ASSERT_TRUE(last);
        auto last_answer = asio::co_spawn(runtime.executor(), answer_text(std::move(*last)), asio::use_future);
        ASSERT_EQ(last_answer.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(last_answer.get(), "");

        // Everything before that last message (the one text message) is all the program ever got.
        json in;
        for (std::size_t count = answered_sent.size() + 1; in.empty() || in.back()[0] != "text"; ++count)
            in = frames_in(zvd.wait("ws", since, count, 20s));
        std::vector<long> received;
        for (const auto& frame : in) {
            if (frame[0] == "text") {
                EXPECT_EQ(frame[1], "after the stall");
                received.push_back(-1);
                continue;
            }
            const auto bytes = base64_decode(frame[1].get<std::string>()).value();
            const auto found = std::find(pieces.begin(), pieces.end(), bytes);
            received.push_back(found == pieces.end() ? -2 : found - pieces.begin());
        }
        std::vector<long> expected(answered_sent.begin(), answered_sent.end());
        expected.push_back(-1);
        EXPECT_EQ(runs_of(received), runs_of(expected)) << "pieces received, and the pieces answered as sent";
        ws_close(*state.ws_sockets, id);
        EXPECT_EQ(page->close_reason(), "closed");
    }
}

TEST_F(WsBridge, WsCloseSendsACloseFrameWithoutAStatusCode) {
    const auto since = zvd.clear();
    auto page = std::make_shared<PageChannel>();
    ws_close(*state.ws_sockets, open_terminal(page));
    EXPECT_EQ(page->close_reason(), "closed");
    const json end = ws_end(since);
    EXPECT_FALSE(end.contains("error")) << end.dump();
    EXPECT_EQ(end["code"], 0) << "a close frame without a status code";
}

// A socket outlives no page: a reloaded or closed page leaves no remote shell open unseen.
TEST_F(WsBridge, ASocketWhosePageIsGoneIsClosed) {
    struct Case {
        const char* name;
        std::chrono::milliseconds page_check;
        bool message_arrives;
    };
    const Case cases[] = {
        {"seen on the timer", 50ms, false},
        {"seen when a message arrives", 1h, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.timings.ws.page_check = c.page_check;
        const auto since = zvd.clear();
        auto page = std::make_shared<PageChannel>();
        const std::uint64_t id = open_terminal(page);
        page->go_away();
        if (c.message_arrives) {
            ASSERT_TRUE(ws_send(*state.ws_sockets, id, "text", "echo me"));
        }
        const json end = ws_end(since);
        EXPECT_FALSE(end.contains("error")) << "the socket was not closed with a close frame: " << end.dump();
        EXPECT_FALSE(registered(id));
        EXPECT_EQ(page->close_reason(), "closed");
        // The echo that revealed the page's absence is not forwarded to it.
        for (const auto& m : page->messages()) EXPECT_NE(m["kind"], "text");
    }
}

// Output that cannot reach the page in time ends the socket there as a close with the reason, and
// the connection is closed: no remote shell stays open behind a terminal that shows it closed.
TEST_F(WsBridge, ASocketWhoseOutputCannotReachThePageClosesWithTheReason) {
    state.timings.ws.page_check = 50ms;
    const auto since = zvd.clear();
    auto page = std::make_shared<PageChannel>();
    const std::uint64_t id = open_terminal(page);
    page->cut("no room");
    const json end = ws_end(since);
    EXPECT_FALSE(end.contains("error")) << "the socket was not closed with a close frame: " << end.dump();
    EXPECT_FALSE(registered(id));
    EXPECT_EQ(page->messages(), (std::vector<json>{open_event, {{"kind", "close"}, {"reason", "no room"}}}));
}

// An open socket holds a descriptor as long as it lasts, so sockets count under the process's ceiling
// with the requests: they take at most three quarters of it, leaving the rest to single requests, and
// one that finds no room waits for it until its open limit, then says what held it up.
TEST_F(WsBridge, OpenSocketsCountUnderTheProcessCeiling) {
    const descriptor_test::ScopedCeiling ceiling(8);
    auto [pages, ids] = fill_the_room_for_sockets();
    // The wait for room is what runs into this limit; the opens before and after have the usual one.
    const auto usual_limit = std::exchange(state.timings.ws.open_limit, 2s);
    auto late = std::make_shared<PageChannel>();
    EXPECT_EQ(open_text(open("local", "/v1/terminal", late)),
              "timeout: the request was not sent: this computer waited for one of its 6 open requests to end, and "
              "none did in time");
    EXPECT_TRUE(late->messages().empty());

    auto info = [](AppState& s) -> asio::awaitable<std::optional<std::string>> {
        auto req = decode_daemon_req({{"ip", "local"}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", 10}});
        auto answer = co_await daemon_request(s, std::move(*req));
        co_return answer ? "answered " + std::to_string(answer->status) : answer.error().text();
    };
    EXPECT_EQ(*asio::co_spawn(runtime.executor(), info(state), asio::use_future).get(), "answered 200");

    // A socket that ends gives its room back.
    state.timings.ws.open_limit = usual_limit;
    ws_close(*state.ws_sockets, ids.front());
    EXPECT_EQ(pages.front()->close_reason(), "closed");
    ids.push_back(open_terminal(late));
    for (std::size_t i = 1; i < ids.size(); ++i) ws_close(*state.ws_sockets, ids[i]);
}

// The open limit covers the wait for a turn: an open that waited half its limit for room has only the
// other half left for its connection and handshake. Here the daemon's answer to the upgrade comes
// later than that half, so the open times out, though the answer comes within a whole limit of the
// connection.
TEST_F(WsBridge, TheOpenLimitCoversTheWaitForATurn) {
    const descriptor_test::ScopedCeiling ceiling(8);
    const auto [pages, ids] = fill_the_room_for_sockets();
    state.timings.ws.open_limit = 4s;  // the late open's own limit; the others had the usual one
    zvd.set_scenario(
        {{"rules", json::array({rule({{"upgrade", true}}, {{"websocket", true}, {"delay_head_ms", 2500}})})}});
    const auto since = zvd.clear();
    auto late = std::make_shared<PageChannel>();
    auto opening = start_open("local", "/v1/terminal", late);
    std::this_thread::sleep_for(2s);
    ws_close(*state.ws_sockets, ids.front());
    EXPECT_EQ(open_text(*opening.get()), "timeout: zvd did not answer in time");
    EXPECT_EQ(zvd.log("request", since).size(), 1u);  // the upgrade went out once the turn came
    EXPECT_TRUE(late->messages().empty());
    EXPECT_EQ(pages.front()->close_reason(), "closed");
    for (std::size_t i = 1; i < ids.size(); ++i) ws_close(*state.ws_sockets, ids[i]);
}

TEST_F(WsBridge, RefusalsAnswerTheirStatusAndTheBodysErrorAndMessage) {
    struct Case {
        json reply;
        std::string error;
    };
    const Case cases[] = {
        {{{"status", 403}, {"json", {{"error", "forbidden"}, {"message", "not on this computer"}}}},
         "http_403:forbidden: not on this computer"},
        {{{"status", 404}}, "http_404:: zvd refused the connection (404)"},
        {{{"status", 503}, {"text", "busy"}}, "http_503:: zvd refused the connection (503)"},
        {{{"status", 409}, {"json", {{"error", 7}, {"message", ""}}}}, "http_409:: zvd refused the connection (409)"},
        {{{"status", 401}, {"json", {{"message", "sign in first"}}}}, "http_401:: sign in first"},
        {{{"status", 400}, {"json", json::array({"error", "message"})}}, "http_400:: zvd refused the connection (400)"},
        {{{"status", 200}, {"json", {{"error", "e"}, {"message", "m"}}}}, "http_200:e: m"},
        {{{"status", 403}, {"body_b64", base64_encode("{\"error\":\"\xff\",\"message\":\"m\"}")}},
         "http_403:: zvd refused the connection (403)"},
        // The daemon's words are passed on cut to 200 characters each.
        {{{"status", 403}, {"json", {{"error", std::string(3000, 'e')}, {"message", std::string(300, 'm')}}}},
         "http_403:" + std::string(200, 'e') + ": " + std::string(200, 'm')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        zvd.set_scenario({{"rules", json::array({rule({{"upgrade", true}}, c.reply)})}});
        auto page = std::make_shared<PageChannel>();
        EXPECT_EQ(open_text(open("local", "/v1/terminal", page)), c.error);
        EXPECT_TRUE(page->messages().empty());
    }
    EXPECT_TRUE(state.ws_sockets->sockets.empty());
    EXPECT_EQ(next_ws_id(state), 1u);
}

TEST_F(WsBridge, AnswersThatAreNotAProperUpgradeLeaveItUnreachable) {
    const std::string accept_wrong =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: bm90IHRoZSByaWdodCBvbmU=\r\n\r\n";
    const json replies[] = {
        {{"raw_head", accept_wrong}},
        {{"websocket", {{"headers", {{"Sec-WebSocket-Protocol", "chat"}}}}}},  // a sub-protocol nobody asked for
        {{"close", true}},
        {{"reset", true}},
        {{"raw_head", "not http at all\r\n\r\n"}},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.dump());
        zvd.set_scenario({{"rules", json::array({rule({{"upgrade", true}}, reply)})}});
        auto page = std::make_shared<PageChannel>();
        const std::string got = open_text(open("local", "/v1/terminal", page));
        EXPECT_EQ(got.substr(0, 13), "unreachable: ") << got;
        EXPECT_GT(got.size(), 13u);
        EXPECT_TRUE(page->messages().empty());
    }
    // Nobody listens on the second tailnet address.
    EXPECT_EQ(open_text(open("100.101.102.104", "/v1/terminal", std::make_shared<PageChannel>())),
              "unreachable: Connection refused");
    EXPECT_TRUE(state.ws_sockets->sockets.empty());
}

// Interim answers before the answer to the upgrade are read past, however they arrive: the socket
// opens and carries messages both ways; what the daemon answers after them, a refusal too, is its
// answer; interim answers without end fail the open.
TEST_F(WsBridge, InterimAnswersBeforeTheUpgradesAnswerAreReadPast) {
    const auto piece = [](std::string text, int delay_ms = 0) {
        json p = {{"text", std::move(text)}};
        if (delay_ms > 0) p["delay_ms"] = delay_ms;
        return p;
    };
    const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
    const json opening[] = {
        json::array({piece(go_on)}),
        json::array({piece("HTTP/1.1 1"), piece("03 Early Hints\r\nLink: </a>\r\n\r", 50), piece("\n" + hints, 50),
                     piece(go_on, 100)}),
    };
    for (const auto& interim : opening) {
        SCOPED_TRACE(interim.dump());
        zvd.set_scenario({{"rules", json::array({rule({{"path", "/v1/terminal"}, {"upgrade", true}},
                                                      {{"websocket", {{"steps", json::array({{{"text", "first"}}})}}},
                                                       {"interim", interim}})})}});
        auto page = std::make_shared<PageChannel>();
        const std::uint64_t id = open_terminal(page);
        ASSERT_TRUE(ws_send(*state.ws_sockets, id, "text", "hello"));
        EXPECT_EQ(page->wait_for(text_event("hello")),
                  (std::vector<json>{open_event, text_event("first"), text_event("hello")}));
        ws_close(*state.ws_sockets, id);
        EXPECT_EQ(page->close_reason(), "closed");
    }

    std::string endless;
    while (endless.size() <= 64 * 1024) endless += go_on;
    const struct {
        json reply;
        std::string error;
    } cases[] = {
        {{{"status", 403},
          {"json", {{"error", "forbidden"}, {"message", "no"}}},
          {"interim", json::array({piece(go_on)})}},
         "http_403:forbidden: no"},
        {{{"websocket", true}, {"interim", json::array({piece(endless)})}},
         "unreachable: interim answers exceeded the 64 KiB limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        zvd.set_scenario({{"rules", json::array({rule({{"upgrade", true}}, c.reply)})}});
        auto page = std::make_shared<PageChannel>();
        EXPECT_EQ(open_text(open("local", "/v1/terminal", page)), c.error);
        EXPECT_TRUE(page->messages().empty());
    }
    EXPECT_TRUE(state.ws_sockets->sockets.empty());
}

TEST_F(WsBridge, AnUnansweredHandshakeRunsIntoTheOpenLimit) {
    state.timings.ws.open_limit = 300ms;
    const json replies[] = {
        {{"silent", true}},
        // Far past the limit, so that the answer is not there yet however late a loaded machine
        // runs the limit's timer.
        {{"websocket", true}, {"delay_head_ms", 30000}},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.dump());
        zvd.set_scenario({{"rules", json::array({rule({{"upgrade", true}}, reply)})}});
        auto page = std::make_shared<PageChannel>();
        EXPECT_EQ(open_text(open("local", "/v1/terminal", page)), "timeout: zvd did not answer in time");
        EXPECT_TRUE(page->messages().empty());
    }
}

TEST_F(WsBridge, OversizedFramesAndMessagesEndTheSocket) {
    struct Case {
        const char* name;
        json step;
        std::string reason;  // empty: the message arrives whole
    };
    const std::string frame_too_long = "WebSocket frame exceeded the 16 MiB limit";
    const Case cases[] = {
        {"a 16 MiB frame", {{"binary_size", 16 << 20}, {"fill", 1}}, ""},
        {"a frame one byte longer", {{"binary_size", (16 << 20) + 1}, {"fill", 1}}, frame_too_long},
        {"a 64 MiB + 1 message in one frame", {{"binary_size", (64 << 20) + 1}, {"fill", 1}}, frame_too_long},
        {"a 64 MiB + 1 message in 1 MiB frames",
         {{"binary_size", (64 << 20) + 1}, {"fill", 1}, {"fragment", 1 << 20}},
         "The WebSocket message exceeded the locally configured limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvd.set_scenario(terminal_script({{"echo", false}, {"steps", json::array({c.step})}}));
        auto page = std::make_shared<PageChannel>();
        const std::uint64_t id = open_terminal(page);
        if (c.reason.empty()) {
            const auto got = page->wait(2, 180s);
            ASSERT_EQ(got.size(), 2u);
            ASSERT_EQ(got[1]["kind"], "binary");
            EXPECT_EQ(got[1]["bytes"], std::size_t{16} << 20);
            EXPECT_EQ(got[1]["data"].get_ref<const std::string&>().size(), std::size_t{16} << 20);
            ws_close(*state.ws_sockets, id);
            EXPECT_EQ(page->close_reason(), "closed");
        } else {
            EXPECT_EQ(page->close_reason(180s), c.reason);
            EXPECT_EQ(page->messages().size(), 2u);
        }
        EXPECT_FALSE(registered(id));
    }
}

TEST_F(WsBridge, ReachesAccountComputersThroughTheGateAndTailnetAddressesDirectly) {
    struct Case {
        std::string ip;
        std::string role, peer, via, wire_target, host;
    };
    const Case cases[] = {
        {"connect:peer-a", "peer", "peer-a", "dial", "/v1/connect/dial/peer-a/v1/terminal?cols=2", "127.0.0.1:7314"},
        {"100.101.102.103", "peer", "peer-a", "direct", "/v1/terminal?cols=2", "100.101.102.103:7313"},
        {"fd7a:115c:a1e0:0:0:0:0:1", "peer", "peer-b", "direct", "/v1/terminal?cols=2", "[fd7a:115c:a1e0::1]:7313"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        const auto since = zvd.clear();
        auto page = std::make_shared<PageChannel>();
        auto id = open(c.ip, "/v1/terminal?cols=2", page);
        ASSERT_TRUE(id) << open_text(id);
        ASSERT_TRUE(ws_send(*state.ws_sockets, *id, "text", "ping " + c.ip));
        EXPECT_EQ(page->wait(2).at(1), text_event("ping " + c.ip));

        json upgrade;
        std::vector<std::string> gate;
        for (const auto& r : zvd.log("request", since)) {
            if (r["upgrade"] == true)
                upgrade = r;
            else
                gate.push_back(r["role"].get<std::string>() + " " + r["target"].get<std::string>());
        }
        EXPECT_EQ(upgrade["role"], c.role);
        EXPECT_EQ(upgrade["peer"], c.peer);
        EXPECT_EQ(upgrade["via"], c.via);
        EXPECT_EQ(upgrade.value("wire_target", upgrade["target"]), c.wire_target);
        EXPECT_EQ(upgrade["headers"][0], json::array({"Host", c.host}));
        const std::vector<std::string> want_gate = {"local /v1/connect", "connect /v1/connect/status"};
        EXPECT_EQ(gate, c.via == "dial" ? want_gate : std::vector<std::string>{});
        ws_close(*state.ws_sockets, *id);
        EXPECT_EQ(page->close_reason(), "closed");
    }
}

TEST_F(WsBridge, AClosedGateStopsTheOpenBeforeAnyUpgrade) {
    zvd.set_scenario({{"rules", json::array({rule({{"role", "local"}, {"path", "/v1/connect"}}, {{"status", 503}})})}});
    const auto since = zvd.clear();
    auto page = std::make_shared<PageChannel>();
    EXPECT_EQ(open_text(open("connect:peer-a", "/v1/terminal", page)),
              "unreachable: ZV on this computer answered 503 to its RO Vidovod status.");
    for (const auto& r : zvd.log("request", since)) EXPECT_NE(r["upgrade"], true) << r.dump();
    EXPECT_TRUE(page->messages().empty());
}

TEST_F(WsBridge, BadPathsAndTargetsAreRefusedBeforeAnyConnection) {
    const struct {
        std::string ip, path, error;
    } cases[] = {
        {"local", "v1/terminal", "bad_request: invalid daemon path 'v1/terminal'"},
        {"local", "/v1/../terminal", "bad_request: invalid daemon path '/v1/../terminal'"},
        {"local", "/v1/a\nb", "bad_request: invalid daemon path '/v1/a\nb'"},
        {"local", "/v1/a%2eb", "bad_request: invalid daemon path '/v1/a%2eb'"},
        // Blanks and control bytes would rewrite the request line.
        {"local", "/v1/terminal HTTP/1.0", "bad_request: invalid daemon path '/v1/terminal HTTP/1.0'"},
        {"local", "/v1/a\rb", "bad_request: invalid daemon path '/v1/a\rb'"},
        {"Local", "/v1/terminal", "bad_request: 'Local' is not an IP address"},
        {"connect:", "/v1/terminal", "bad_request: that is not an account computer id"},
        {"connect:a.b", "/v1/terminal", "bad_request: that is not an account computer id"},
        {"100.128.0.1", "/v1/terminal", "bad_request: 100.128.0.1 is not a tailnet address"},
        {"local", "/v1/terminal;x", "bad_request: invalid daemon path '/v1/terminal;x'"},
        // An upgrade is a GET: the routes that daemon_call refuses are refused here as well.
        {"local", "/v1/account", "forbidden: RI Vidovo does not do this from the screen (change the ZV account)"},
        {"local", "/v1/account/token?x=1",
         "forbidden: RI Vidovo does not do this from the screen (change the ZV account)"},
        {"local", "/v1/accounts/import",
         "forbidden: RI Vidovo does not do this from the screen (write an account into the keyring)"},
    };
    const auto since = zvd.clear();
    for (const auto& c : cases) {
        auto page = std::make_shared<PageChannel>();
        EXPECT_EQ(open_text(open(c.ip, c.path, page)), c.error) << c.ip << " " << c.path;
        EXPECT_TRUE(page->messages().empty());
    }
    EXPECT_TRUE(zvd.log("accept", since).empty());
}

// The command as the page calls it: the id as a JSON number, the open message first.
TEST(WsOpenCommand, AnswersTheIdThroughTheDispatcher) {
    standin::daemon_process zvd{{{"local", "127.0.0.1:7313"}}};
    Core core(CoreOptions{.workers = 2});
    testing::Call call("ws_open", {{"ip", "local"}, {"path", "/v1/terminal"}, {"onEvent", "__CHANNEL__:5"}});
    ASSERT_TRUE(invoke_handler(core, call.invoke));
    ASSERT_TRUE(call.resolver->wait());
    EXPECT_EQ(call.resolver->value(), json(1)) << call.resolver->error().value_or("");
    EXPECT_EQ(call.channels->at(5)->messages().at(0), open_event);

    testing::Call missing("ws_open", {{"ip", "local"}, {"path", "/v1/terminal"}});
    ASSERT_TRUE(invoke_handler(core, missing.invoke));
    ASSERT_TRUE(missing.resolver->wait());
    EXPECT_EQ(missing.resolver->error(), "invalid args `onEvent` for command `ws_open`: missing required key onEvent");
    core.runtime.stop();
}

}  // namespace
}  // namespace vidovo
