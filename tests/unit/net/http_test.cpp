// The HTTP client against the stand-in daemon on a free loopback port: what goes on the wire, which
// connections are kept and reused, how each kind of failure is told, heads with fields the parser
// would refuse, and cancellation. The stand-in's log shows what it received and on which connection.
#include "net/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "net/turns.hpp"
#include "standins/daemon/client.hpp"
#include "support/client_support.hpp"
#include "support/descriptor_support.hpp"
#include "support/leaf_support.hpp"
#include "support/memory_support.hpp"

namespace vidovo::http {
namespace {

namespace asio = boost::asio;

// An open descriptor that a file body's owner keeps open.
struct SharedFd {
    explicit SharedFd(int descriptor) : fd(descriptor) {}
    ~SharedFd() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};
using nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

json rule(std::string path, json reply) { return {{"path", std::move(path)}, {"reply", std::move(reply)}}; }

std::string kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::timeout:
            return "timeout";
        case FailureKind::not_sent:
            return "not_sent";
        case FailureKind::connect:
            return "connect";
        case FailureKind::no_descriptors:
            return "no_descriptors";
        case FailureKind::send:
            return "send";
        case FailureKind::read:
            return "read";
        case FailureKind::too_long:
            return "too_long";
        case FailureKind::url:
            return "url";
        case FailureKind::cancelled:
            return "cancelled";
        case FailureKind::body_file:
            return "body_file";
    }
    return "?";
}

class HttpClientTest : public ::testing::Test {
protected:
    // "connect" plays a relay: its dial route reaches the computer a request names.
    standin::daemon_process zvd{{{"local", "127.0.0.1:0"}, {"connect", "127.0.0.1:0"}}};
    client_test::Pool tasks;
    asio::thread_pool& pool = tasks.pool;

    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(zvd.port("local")) + std::string(target);
    }

    HttpResult<Response> send(const Client& client, Request request) {
        return tasks.run(client.send(std::move(request)));
    }

    Request get(std::string_view target, std::chrono::milliseconds limit = 5s) {
        auto request = build_request("GET", url(target));
        request.timeout = limit;
        return request;
    }

    // The connections the stand-in accepted since `since`.
    std::size_t accepted(std::uint64_t since) { return zvd.log("accept", since).size(); }
};

const Response& answer_of(const HttpResult<Response>& r) {
    if (const auto* f = std::get_if<Failure>(&r)) ADD_FAILURE() << kind_name(f->kind) << ": " << f->description;
    static const Response none;
    return std::holds_alternative<Response>(r) ? std::get<Response>(r) : none;
}

std::optional<std::string> header(const Response& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

TEST_F(HttpClientTest, RequestsInTurnShareOneConnectionPerClient) {
    const Client first, second;
    const auto since = zvd.clear();
    EXPECT_EQ(answer_of(send(first, get("/v1/info"))).status, 200u);
    EXPECT_EQ(answer_of(send(first, get("/v1/account/status"))).status, 200u);
    EXPECT_EQ(answer_of(send(second, get("/v1/info"))).status, 200u);

    const json requests = zvd.log("request", since);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["conn"], requests[1]["conn"]);
    EXPECT_NE(requests[0]["conn"], requests[2]["conn"]);  // pools are not shared between clients
    EXPECT_EQ(accepted(since), 2u);
}

TEST_F(HttpClientTest, ConnectionsThatCannotCarryAnotherAnswerAreNotReused) {
    const struct {
        const char* name;
        json reply;
        bool wait_for_close;
    } cases[] = {
        {"Connection: close", {{"json", {{"a", 1}}}, {"close_after", true}}, false},
        {"body ended by closing", {{"text", "to the end"}, {"content_length", false}}, false},
        // Says keep-alive, then closes while the connection sits idle: seen at the next checkout.
        {"closed while idle",
         {{"json", {{"a", 1}}}, {"headers", {{"Connection", "keep-alive"}}}, {"close_after", true}},
         true},
    };
    for (const auto& c : cases) {
        const Client client;
        zvd.set_scenario({{"rules", json::array({rule("/v1/info", c.reply)})}});
        const auto since = zvd.clear();
        EXPECT_EQ(answer_of(send(client, get("/v1/info"))).status, 200u) << c.name;
        // The stand-in sends the end of its side just after the answer: waited for, so that the
        // next checkout finds the connection ended.
        if (c.wait_for_close) zvd.wait("shutdown", since);
        EXPECT_EQ(answer_of(send(client, get("/v1/info"))).status, 200u) << c.name;
        EXPECT_EQ(accepted(since), 2u) << c.name;
    }
}

TEST_F(HttpClientTest, AnIdleConnectionIsClosedAfterTheIdleTime) {
    const Client client(ClientSettings{4s, 100ms});
    const auto since = zvd.clear();
    EXPECT_EQ(answer_of(send(client, get("/v1/info"))).status, 200u);
    const json closed = zvd.wait("closed", since, 1, leaf_test::hang_limit);
    EXPECT_FALSE(closed[0].contains("by")) << closed.dump();  // this side closed it
    EXPECT_FALSE(closed[0].contains("error")) << closed.dump();
}

TEST_F(HttpClientTest, FailuresTellTheirKind) {
    const Client client;
    const auto refused_port = [] {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        return acceptor.local_endpoint().port();
    }();
    const struct {
        const char* name;
        json reply;  // null: no rule
        Request request;
        FailureKind kind;
        bool after_head;
        std::string description_has;
        bool reaches_standin;
    } cases[] = {
        {"head too late",
         {{"json", json::object()}, {"delay_head_ms", 3000}},
         get("/v1/t", 300ms),
         FailureKind::timeout,
         false,
         "timed out",
         true},
        {"body too late",
         {{"json", json::object()}, {"delay_body_ms", 3000}},
         get("/v1/t", 300ms),
         FailureKind::timeout,
         true,
         "timed out",
         true},
        {"closed without an answer",
         {{"close", true}},
         get("/v1/t"),
         FailureKind::read,
         false,
         "connection closed before message completed",
         true},
        {"reset without an answer", {{"reset", true}}, get("/v1/t"), FailureKind::read, false, "", true},
        {"body cut short",
         {{"text", "0123456789"}, {"cut_body_at", 4}},
         get("/v1/t"),
         FailureKind::read,
         true,
         "connection closed before message completed",
         true},
        {"malformed head",
         {{"raw_head", "HTTP/1.1 two hundred\r\n\r\n"}},
         get("/v1/t"),
         FailureKind::read,
         false,
         "",
         true},
        {"no connection", nullptr, build_request("GET", "http://127.0.0.1:" + std::to_string(refused_port) + "/v1/t"),
         FailureKind::connect, false, "Connection refused", false},
        {"zero time limit", nullptr, get("/v1/t", 0ms), FailureKind::timeout, false, "", false},
        {"host name", nullptr, build_request("GET", "http://localhost/v1/t"), FailureKind::url, false, "", false},
        // The address parsers stop at the NUL: what follows it would go out in the Host field.
        {"control bytes in the host", nullptr,
         build_request("GET",
                       "http://127.0.0.1\0\r\nX-Injected: yes\r\nX:"s + std::to_string(zvd.port("local")) + "/v1/t"),
         FailureKind::url, false, "invalid URL: the host holds a control character", false},
        {"https", nullptr, build_request("GET", "https://127.0.0.1/v1/t"), FailureKind::url, false, "", false},
        {"blank in the target", nullptr, get("/v1/a b"), FailureKind::url, false, "", false},
        {"method not a token", nullptr, build_request("GE T", url("/v1/t")), FailureKind::url, false, "", false},
    };
    for (const auto& c : cases) {
        zvd.set_scenario({{"rules", c.reply.is_null() ? json::array() : json::array({rule("/v1/t", c.reply)})}});
        const auto since = zvd.clear();
        const auto got = send(client, c.request);
        ASSERT_TRUE(std::holds_alternative<Failure>(got)) << c.name;
        const auto& failure = std::get<Failure>(got);
        EXPECT_EQ(kind_name(failure.kind), kind_name(c.kind)) << c.name << ": " << failure.description;
        EXPECT_EQ(failure.after_head, c.after_head) << c.name;
        EXPECT_NE(failure.description.find(c.description_has), std::string::npos)
            << c.name << ": " << failure.description;
        EXPECT_EQ(zvd.log("request", since).size(), c.reaches_standin ? 1u : 0u) << c.name;
    }

    Request bad_field = get("/v1/t");
    set_request_header(bad_field, "x-note", "a\r\nx-injected: 1");
    const auto since = zvd.clear();
    const auto got = send(client, bad_field);
    ASSERT_TRUE(std::holds_alternative<Failure>(got));
    EXPECT_EQ(std::get<Failure>(got).kind, FailureKind::url);
    EXPECT_TRUE(zvd.log("request", since).empty());
}

// Every way an answer can frame its body is counted against the limit: a stated length is refused
// with the head, before any of the body is read; a chunked body or one that runs until the
// connection closes as soon as the count passes the limit.
TEST_F(HttpClientTest, ABodyPastTheLimitIsRefusedBeforeItIsHeld) {
    const json big = {{"text", "x"}, {"size", 1u << 30}};
    const std::string one_kib = "the answer is longer than 1 KiB, the most this request reads";
    const struct {
        const char* name;
        json reply;
        std::size_t limit;        // 0: the client's default
        std::string description;  // empty: the answer is read whole
    } cases[] = {
        {"stated length", {{"repeat", big}}, 1024, one_kib},
        {"chunked", {{"repeat", big}, {"chunked", true}}, 1024, one_kib},
        {"until the connection closes", {{"repeat", big}, {"content_length", false}}, 1024, one_kib},
        {"stated length, default limit",
         {{"repeat", big}},
         0,
         "the answer is longer than 8 MiB, the most this request reads"},
        {"chunked, default limit",
         {{"repeat", big}, {"chunked", true}},
         0,
         "the answer is longer than 8 MiB, the most this request reads"},
        {"exactly the limit", {{"repeat", {{"text", "x"}, {"size", 1024}}}, {"chunked", true}}, 1024, ""},
    };
    const long peak_before = memory_test::peak_rss_kib();
    for (const auto& c : cases) {
        zvd.set_scenario({{"rules", json::array({rule("/v1/big", c.reply)})}});
        Request request = get("/v1/big", 60s);
        if (c.limit != 0) request.body_limit = c.limit;
        const auto got = send(Client(), request);
        if (c.description.empty()) {
            EXPECT_EQ(answer_of(got).body.size(), c.limit) << c.name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Failure>(got)) << c.name;
        const auto& failure = std::get<Failure>(got);
        EXPECT_EQ(kind_name(failure.kind), "too_long") << c.name << ": " << failure.description;
        EXPECT_TRUE(failure.after_head) << c.name;
        EXPECT_EQ(failure.description, c.description) << c.name;
    }
    // Nothing near the gibibyte of any answer was ever held.
    if (memory_test::peaks_count_only_held_memory) {
        EXPECT_LT(memory_test::peak_rss_kib() - peak_before, 256 * 1024);
    }
}

// A burst of requests to one host runs at most the bound at once, each past it waiting its turn; a
// wait counts against the request's time limit; of the connections afterwards no more than the
// idle bound stay open.
TEST_F(HttpClientTest, RequestsPastTheBoundPerHostWaitForATurn) {
    ClientSettings settings;
    settings.exchanges_per_party = 3;
    settings.idle_limit = 2;
    const Client client(settings);
    zvd.set_scenario({{"rules", json::array({rule("/v1/slow", {{"json", json::object()}, {"delay_head_ms", 50}})})}});
    const auto sockets_before = descriptor_test::open_descriptors().sockets;
    auto since = zvd.clear();
    std::vector<std::future<HttpResult<Response>>> calls;
    // Counted here: the stand-in's own count lags behind the closes it has yet to notice, and
    // connections are closed and made afresh as the burst goes.
    descriptor_test::SocketPeak peak(static_cast<int>(descriptor_test::lowest_free_descriptor()) + 64);
    for (int i = 0; i < 40; ++i)
        calls.push_back(asio::co_spawn(pool, client.send(get("/v1/slow", 20s)), asio::use_future));
    for (auto& call : calls) EXPECT_EQ(answer_of(call.get()).status, 200u);
    EXPECT_LE(peak.stop(), sockets_before + 3);
    EXPECT_EQ(zvd.log("request", since).size(), 40u);
    EXPECT_LE(descriptor_test::open_descriptors().sockets, sockets_before + 2);

    // Three held by answers that take long: the fourth waits past its limit and is never sent.
    zvd.set_scenario({{"rules", json::array({rule("/v1/slow", {{"json", json::object()}, {"delay_head_ms", 1500}})})}});
    since = zvd.clear();
    calls.clear();
    for (int i = 0; i < 3; ++i)
        calls.push_back(asio::co_spawn(pool, client.send(get("/v1/slow", 20s)), asio::use_future));
    zvd.wait("request", since, 3);
    const auto late = send(client, get("/v1/slow", 200ms));
    ASSERT_TRUE(std::holds_alternative<Failure>(late));
    EXPECT_EQ(kind_name(std::get<Failure>(late).kind), "not_sent");
    for (auto& call : calls) EXPECT_EQ(answer_of(call.get()).status, 200u);
    EXPECT_EQ(zvd.log("request", since).size(), 3u);
}

// Calls left waiting for answers that never come, ended together by cancelling them.
class HeldCalls {
public:
    explicit HeldCalls(asio::thread_pool& pool) : pool_(pool) {}
    ~HeldCalls() { end(); }

    void add(const Client& client, Request request) {
        auto wrapped = [](Client c, Request r) -> asio::awaitable<std::optional<HttpResult<Response>>> {
            co_return co_await c.send(std::move(r));
        };
        signals_.push_back(std::make_unique<asio::cancellation_signal>());
        calls_.push_back(asio::co_spawn(pool_, wrapped(client, std::move(request)),
                                        asio::bind_cancellation_slot(signals_.back()->slot(), asio::use_future)));
    }

    // Cancels every call and waits for each to end; answers how many ended cancelled.
    std::size_t end() {
        for (auto& signal : signals_)
            asio::post(pool_, [s = signal.get()] { s->emit(asio::cancellation_type::terminal); });
        std::size_t cancelled = 0;
        for (auto& call : calls_) {
            const auto got = *call.get();
            if (const auto* f = std::get_if<Failure>(&got); f && f->kind == FailureKind::cancelled) ++cancelled;
        }
        calls_.clear();
        signals_.clear();
        return cancelled;
    }

private:
    asio::thread_pool& pool_;
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
    std::vector<std::future<std::optional<HttpResult<Response>>>> calls_;
};

// The requests the stand-in received for computer `peer` behind the relay, of `path`.
std::size_t relayed_requests(const json& log, const std::string& peer, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : log)
        if (r["peer"] == peer && r["target"].get<std::string>().starts_with(path)) ++n;
    return n;
}

// Whether a connection to `port` on the loopback is still waiting for the answer to its opening
// (SYN_SENT), as /proc lists this namespace's connections.
bool connect_waits(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(port));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote == std::string("0100007F:") + hex && state == "02") return true;
    }
    return false;
}

// A request that waited for its turn longer than the connect time-out still has all of it to
// connect: the wait says nothing of the daemon. This daemon's queue of connections is full when
// the turn comes, so the connection is made only at the kernel's second try, a second later.
TEST_F(HttpClientTest, AWaitForATurnLeavesTheWholeConnectTime) {
    asio::io_context io;
    asio::ip::tcp::acceptor daemon(io, {asio::ip::address_v4::loopback(), 0});
    daemon.listen(0);  // one connection waits to be accepted, and one more is refused for now
    const std::uint16_t port = daemon.local_endpoint().port();
    asio::ip::tcp::socket filler(io);
    filler.connect(daemon.local_endpoint());

    // The process's one turn held by a request that is never answered.
    const descriptor_test::ScopedCeiling ceiling(1);
    zvd.set_scenario({{"rules", json::array({rule("/v1/slow", {{"silent", true}})})}});
    const auto since = zvd.clear();
    HeldCalls held(pool);
    held.add(Client(), get("/v1/slow", 30s));
    zvd.wait("request", since, 1);

    ClientSettings settings;
    settings.connect_timeout = 1500ms;
    const Client client(settings);
    auto request = build_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/info");
    request.timeout = 20s;
    auto call = asio::co_spawn(pool, client.send(std::move(request)), asio::use_future);
    std::this_thread::sleep_for(settings.connect_timeout + 500ms);  // the wait longer than the connect time-out
    EXPECT_EQ(held.end(), 1u);

    // Room in the queue once the first try was dropped (or the request gave up).
    ASSERT_TRUE(leaf_test::wait_until(
        [&] { return connect_waits(port) || call.wait_for(0s) == std::future_status::ready; }, 10s));
    daemon.accept();
    daemon.non_blocking(true);
    asio::ip::tcp::socket conn(io);
    ASSERT_TRUE(leaf_test::wait_until(
        [&] {
            boost::system::error_code ec;
            daemon.accept(conn, ec);
            return !ec || call.wait_for(0s) == std::future_status::ready;
        },
        10s));
    if (conn.is_open()) {
        asio::streambuf head;
        asio::read_until(conn, head, "\r\n\r\n");
        asio::write(conn, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
    }
    EXPECT_EQ(answer_of(call.get()).status, 200u);
}

// Behind a relay each computer has turns of its own: one that never answers holds only its own and
// every other is answered at once; bulk exchanges (a transfer's) leave the last of a computer's
// turns to single requests; a request that waits for a turn past its limit was never sent, and
// says so.
TEST_F(HttpClientTest, EachComputerBehindARelayHasTurnsOfItsOwn) {
    ClientSettings settings;
    settings.relay_route = "/v1/connect/dial/";
    settings.exchanges_per_party = 4;
    settings.bulk_reserve = 2;
    const Client client(settings);
    const json answer = {{"json", json::object()}};
    zvd.set_scenario({{"rules", json::array({
                                    {{"peer", "hung"}, {"reply", {{"silent", true}}}},
                                    {{"peer", "stalled"}, {"path", "/v1/files/get"}, {"reply", {{"silent", true}}}},
                                    {{"peer", "stalled"}, {"path", "/v1/info"}, {"reply", answer}},
                                    {{"peer", "healthy"}, {"path", "/v1/info"}, {"reply", answer}},
                                })}});
    const auto relayed = [&](const std::string& id, const std::string& path, std::chrono::milliseconds limit,
                             bool bulk = false) {
        Request request = build_request(
            "GET", "http://127.0.0.1:" + std::to_string(zvd.port("connect")) + "/v1/connect/dial/" + id + path);
        request.timeout = limit;
        request.bulk = bulk;
        return request;
    };
    const auto since = zvd.clear();
    HeldCalls held(pool);
    for (int i = 0; i < 6; ++i) held.add(client, relayed("hung", "/v1/info", 30s));
    for (int i = 0; i < 4; ++i) held.add(client, relayed("stalled", "/v1/files/get", 30s, true));
    zvd.wait("request", since, 6);

    EXPECT_EQ(answer_of(send(client, relayed("healthy", "/v1/info", 5s))).status, 200u);
    EXPECT_EQ(answer_of(send(client, relayed("stalled", "/v1/info", 5s))).status, 200u);
    const auto late = send(client, relayed("hung", "/v1/info", 300ms));
    ASSERT_TRUE(std::holds_alternative<Failure>(late));
    EXPECT_EQ(kind_name(std::get<Failure>(late).kind), "not_sent");
    EXPECT_EQ(std::get<Failure>(late).description,
              "the request was not sent: this computer waited for one of its 4 open requests to that computer to "
              "end, and none did in time");

    const json requests = zvd.log("request", since);
    EXPECT_EQ(relayed_requests(requests, "hung", "/v1/info"), 4u);
    EXPECT_EQ(relayed_requests(requests, "stalled", "/v1/files/get"), 2u);  // two turns left to single requests
    EXPECT_EQ(held.end(), 10u);
}

// The exchanges of all clients together stay under the process's ceiling, and one refused for it
// says so: it is this computer's own limit, not the daemon's.
TEST_F(HttpClientTest, AllClientsTogetherStayUnderTheProcessCeiling) {
    const descriptor_test::ScopedCeiling ceiling(5);
    zvd.set_scenario({{"rules", json::array({rule("/v1/slow", {{"silent", true}})})}});
    const Client first, second;
    const auto since = zvd.clear();
    HeldCalls held(pool);
    for (int i = 0; i < 3; ++i) held.add(first, get("/v1/slow", 30s));
    for (int i = 0; i < 2; ++i) held.add(second, get("/v1/slow", 30s));
    zvd.wait("request", since, 5);

    const auto late = send(Client(), get("/v1/info", 300ms));
    ASSERT_TRUE(std::holds_alternative<Failure>(late));
    EXPECT_EQ(kind_name(std::get<Failure>(late).kind), "not_sent");
    EXPECT_EQ(std::get<Failure>(late).description,
              "the request was not sent: this computer waited for one of its 5 open requests to end, and none did "
              "in time");
    EXPECT_EQ(zvd.log("request", since).size(), 5u);
    EXPECT_EQ(held.end(), 5u);
    EXPECT_EQ(answer_of(send(Client(), get("/v1/info"))).status, 200u);  // and runs again once they end
}

// Out of descriptors, a connection that cannot be made says so as this computer's failure.
TEST_F(HttpClientTest, NoFreeDescriptorIsThisComputersFailure) {
    if (descriptor_test::sanitizers_need_descriptors) GTEST_SKIP() << "leaves no descriptor for the sanitizers";
    // The runtime's own descriptors are made with its first connection, as in the application.
    EXPECT_EQ(answer_of(send(Client(), get("/v1/info"))).status, 200u);
    const Client client;
    const auto got = [&] {
        descriptor_test::ScopedFileLimit limit(descriptor_test::lowest_free_descriptor());
        return send(client, get("/v1/info"));
    }();
    ASSERT_TRUE(std::holds_alternative<Failure>(got));
    EXPECT_EQ(kind_name(std::get<Failure>(got).kind), "no_descriptors");
    EXPECT_EQ(std::get<Failure>(got).description, "error trying to connect: Too many open files");
    EXPECT_EQ(answer_of(send(client, get("/v1/info"))).status, 200u);  // and works again with room
}

TEST_F(HttpClientTest, FieldsWithControlBytesAreLeftOutAndTheRestOfTheAnswerStands) {
    const std::string raw =
        "X-Ctl: a\x01"
        "b\r\nX-Good: ok\r\nX-High: caf\xc3\xa9\r\nX-Fold: a\r\n  b\x02\r\nX-Tab: a\tb\r\n";
    zvd.set_scenario(
        {{"rules", json::array({rule("/v1/h", {{"raw_headers_b64", base64_encode(raw)}, {"text", "body"}})})}});
    const auto got = send(Client(), get("/v1/h"));
    const Response& r = answer_of(got);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "body");
    EXPECT_EQ(header(r, "X-Good"), "ok");
    EXPECT_EQ(header(r, "X-High"), "caf\xc3\xa9");  // bytes past ASCII are the executor's to judge
    EXPECT_EQ(header(r, "X-Tab"), "a\tb");
    EXPECT_FALSE(header(r, "X-Ctl"));
    EXPECT_FALSE(header(r, "X-Fold"));
}

TEST_F(HttpClientTest, SendsTheRequestAsBuiltAndIgnoresProxySettings) {
    leaf_test::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9"), all_proxy("ALL_PROXY", "http://127.0.0.1:9"),
        upper_proxy("HTTP_PROXY", "http://127.0.0.1:9");
    const std::string target = "/v1/a%2Fb/\xc3\xa9?x=%20y&z=/c#frag";
    Request request = build_request("PURGE", url(target));
    request.timeout = 5s;
    set_request_header(request, "x-a", "1");
    set_request_header(request, "x-b", "2");
    set_request_header(request, "X-A", "3");
    set_json_body(request, json{{"b", {true, nullptr}}, {"a", "é"}});
    const auto since = zvd.clear();
    EXPECT_EQ(answer_of(send(Client(), request)).status, 404u);

    const json logged = zvd.log("request", since);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["method"], "PURGE");
    EXPECT_EQ(
        base64_decode(logged[0].value("target_b64", base64_encode(logged[0]["target"].get<std::string>()))).value(),
        target);
    EXPECT_EQ(base64_decode(logged[0]["body_b64"].get<std::string>()).value(), R"({"a":"é","b":[true,null]})");
    json names = json::array();
    for (const auto& field : logged[0]["headers"]) names.push_back(field[0]);
    EXPECT_EQ(names, json({"Host", "User-Agent", "x-a", "X-A", "x-b", "content-type", "Content-Length"}));
    EXPECT_EQ(logged[0]["headers"][0][1], "127.0.0.1:" + std::to_string(zvd.port("local")));
    EXPECT_EQ(logged[0]["headers"][1][1], "RI-Vidovo/0.1.0");
    EXPECT_EQ(logged[0]["headers"][5][1], "application/json");
}

TEST_F(HttpClientTest, AnAnswerToHeadHasNoBodyAndKeepsTheConnection) {
    zvd.set_scenario(
        {{"rules", json::array({{{"method", "HEAD"}, {"path", "/v1/info"}, {"reply", {{"json", {{"a", 1}}}}}}})}});
    const Client client;
    const auto since = zvd.clear();
    auto head = get("/v1/info");
    head.method = "HEAD";
    const Response r = answer_of(send(client, head));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(header(r, "Content-Length"), "7");  // the length of what GET would bring, not sent
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(answer_of(send(client, get("/v1/info"))).status, 200u);
    EXPECT_EQ(accepted(since), 1u);
}

// ----- interim answers ---------------------------------------------------------------------------

constexpr std::string_view continue_head = "HTTP/1.1 100 Continue\r\n\r\n";

json piece(std::string_view text, int delay_ms = 0) {
    json p = {{"text", text}};
    if (delay_ms > 0) p["delay_ms"] = delay_ms;
    return p;
}

// Interim answers before the final one are read past, however they arrive, within the request's
// time limit; the final answer is the call's, and the connection then carries the next request
// with its own answer.
TEST_F(HttpClientTest, InterimAnswersAreReadPastToTheFinalAnswer) {
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    const struct {
        const char* name;
        json interim;
    } cases[] = {
        {"100", json::array({piece(continue_head)})},
        {"103 in the same write as the answer", json::array({piece(hints)})},
        {"several, one by one", json::array({piece(continue_head), piece("HTTP/1.1 102 Processing\r\n\r\n", 30),
                                             piece(hints, 30), piece("HTTP/1.0 199 Misc\r\nX-A: 1\r\n\r\n", 30)})},
        {"split across writes", json::array({piece("HTTP/1.1 1", 0), piece("03 Early Hints\r\nLink: </a>\r", 50),
                                             piece("\n\r", 50), piece("\n", 50), piece(continue_head, 50)})},
        {"the answer a moment after the interim one", json::array({piece(continue_head), json{{"delay_ms", 300}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvd.set_scenario({{"rules", json::array({rule("/v1/t", {{"json", {{"a", 1}}}, {"interim", c.interim}}),
                                                 rule("/v1/next", {{"json", {{"b", 2}}}})})}});
        const Client client;
        const auto since = zvd.clear();
        const Response first = answer_of(send(client, get("/v1/t")));
        EXPECT_EQ(first.status, 200u);
        EXPECT_EQ(first.body, R"({"a":1})");
        EXPECT_FALSE(header(first, "Link"));
        const Response next = answer_of(send(client, get("/v1/next")));
        EXPECT_EQ(next.status, 200u);
        EXPECT_EQ(next.body, R"({"b":2})");
        EXPECT_EQ(accepted(since), 1u);
    }
}

TEST_F(HttpClientTest, InterimAnswersThatNeverEndFailTheRequest) {
    json every_200ms = json::array();
    for (int i = 0; i < 50; ++i) every_200ms.push_back(piece(continue_head, 200));
    std::string just_under, just_over;
    while (just_under.size() + continue_head.size() <= 64 * 1024) just_under += continue_head;
    just_over = just_under + std::string(continue_head);
    const struct {
        const char* name;
        json reply;
        std::chrono::milliseconds limit;
        std::optional<FailureKind> kind;  // none: the answer comes
        std::string description;
    } cases[] = {
        {"a 100 every 200 ms",
         {{"json", json::object()}, {"interim", every_200ms}},
         1s,
         FailureKind::timeout,
         "error reading the answer: operation timed out"},
        {"64 KiB of them",
         {{"json", json::object()}, {"interim", json::array({piece(just_under)})}},
         20s,
         std::nullopt,
         ""},
        {"more than 64 KiB of them",
         {{"json", json::object()}, {"interim", json::array({piece(just_over)})}},
         20s,
         FailureKind::read,
         "error reading the answer: interim answers exceeded the 64 KiB limit"},
        {"one of more than 64 KiB",
         {{"silent", true},
          {"interim", json::array({piece("HTTP/1.1 103 Early Hints\r\nLink: " + std::string(64 * 1024, 'x'))})}},
         20s,
         FailureKind::read,
         "error reading the answer: interim answers exceeded the 64 KiB limit"},
        // Nothing this client reads can follow a switch of protocols it never asked for.
        {"101 to a request that asked no upgrade",
         {{"json", json::object()},
          {"interim",
           json::array({piece("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n")})}},
         20s,
         FailureKind::read,
         "error reading the answer: the answer switched protocols, which the request did not ask for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvd.set_scenario({{"rules", json::array({rule("/v1/t", c.reply)})}});
        const auto since = zvd.clear();
        const auto started = std::chrono::steady_clock::now();
        const auto got = send(Client(), get("/v1/t", c.limit));
        if (!c.kind) {
            EXPECT_EQ(answer_of(got).status, 200u);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Failure>(got)) << std::get<Response>(got).status;
        EXPECT_EQ(kind_name(std::get<Failure>(got).kind), kind_name(*c.kind));
        EXPECT_EQ(std::get<Failure>(got).description, c.description);
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 5s);
        zvd.wait("closed", since);  // the connection is not kept
    }
}

// An answer that nobody asked for, at each moment it may come on a connection: at most the call
// whose request was waiting when it came takes it for its answer; the connection that carried it
// takes no request after that; every later call gets its own answer, also when the daemon's real
// answer to the misled call comes late, as it does for any slow route.
TEST_F(HttpClientTest, AnAnswerThatNobodyAskedForMisleadsAtMostTheCallWaitingWhenItCame) {
    const std::string unasked_body = R"({"tag":"unasked"})";
    const std::string unasked = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n" + unasked_body;
    const auto tagged = [](const std::string& tag) { return R"({"tag":")" + tag + R"("})"; };
    // An answer with the unasked one right behind it, in the same write as its body.
    const auto followed = [&](const std::string& body) {
        return json{
            {"text", body + unasked},
            {"headers", {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}}};
    };
    const json no_content = {{"status", 204}};
    const json b_answer = {{"json", {{"tag", "b"}}}};
    const auto with = [](json reply, const char* key, json value) {
        reply[key] = std::move(value);
        return reply;
    };
    const struct {
        const char* name;
        json first;   // the answer to the first call, /v1/a
        json second;  // the answer to the second call, /v1/b
        // Whether the second call goes only once the stand-in has sent what follows the first answer.
        bool after_it_came;
        std::vector<std::string> second_gets;  // what the second call may take for its answer
        // Which request carried the unasked answer (0: the first call's, 1: the second call's), and
        // from which call on no request goes on that connection.
        int carrier;
        char first_kept_off;
    } cases[] = {
        {"while idle",
         with(no_content, "after", json::array({piece(unasked, 300)})),
         b_answer,
         true,
         {tagged("b")},
         0,
         'b'},
        {"just after an answer",
         with(no_content, "after", json::array({piece(unasked)})),
         b_answer,
         false,
         {tagged("b"), unasked_body},
         0,
         'c'},
        {"in the same write as an answer", followed(R"({"a":1})"), b_answer, false, {tagged("b")}, 0, 'b'},
        {"while the next request waits",
         with(no_content, "after", json::array({piece(unasked, 400)})),
         with(b_answer, "delay_head_ms", 300),
         false,
         {unasked_body},
         0,
         'c'},
        {"together with the next answer, ahead of it",
         no_content,
         with(b_answer, "interim", json::array({piece(unasked)})),
         false,
         {unasked_body},
         1,
         'c'},
        {"together with the next answer, behind it", no_content, followed(tagged("b")), false, {tagged("b")}, 1, 'c'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json rules = json::array({rule("/v1/a", c.first), rule("/v1/b", c.second)});
        for (const std::string tag : {"c", "d", "e", "f"})
            rules.push_back(rule("/v1/" + tag, {{"json", {{"tag", tag}}}}));
        zvd.set_scenario({{"rules", rules}});
        const Client client;
        const auto since = zvd.clear();
        answer_of(send(client, get("/v1/a")));
        if (c.after_it_came) zvd.wait("after", since);
        const std::string second = answer_of(send(client, get("/v1/b"))).body;
        EXPECT_TRUE(std::ranges::find(c.second_gets, second) != c.second_gets.end()) << second;
        // Four in a row: a connection made afresh carries two of them.
        for (const std::string tag : {"c", "d", "e", "f"})
            EXPECT_EQ(answer_of(send(client, get("/v1/" + tag))).body, tagged(tag)) << tag;

        const json requests = zvd.log("request", since);
        ASSERT_EQ(requests.size(), 6u);
        const json carrier = requests[c.carrier]["conn"];
        for (const auto& r : requests) {
            const std::string target = r["target"];
            if (target.back() >= c.first_kept_off) {
                EXPECT_NE(r["conn"], carrier) << target;
            }
        }
    }
}

// Behind a relay, a connection that talked to one computer is never reused for another: what that
// computer sends late, or unasked, cannot be read as the other's answer.
TEST_F(HttpClientTest, AConnectionThroughARelayServesOnlyTheComputerItTalkedTo) {
    ClientSettings settings;
    settings.relay_route = "/v1/connect/dial/";
    const Client client(settings);
    const auto relayed = [&](const std::string& id, const std::string& path) {
        Request request = build_request(
            "GET", "http://127.0.0.1:" + std::to_string(zvd.port("connect")) + "/v1/connect/dial/" + id + path);
        request.timeout = 5s;
        return request;
    };
    const std::string unasked = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"name\":\"odd\"}";
    zvd.set_scenario(
        {{"rules",
          json::array({{{"peer", "odd"},
                        {"path", "/v1/info"},
                        {"reply", {{"json", {{"name", "odd"}}}, {"after", json::array({piece(unasked, 300)})}}}}})}});
    const auto since = zvd.clear();
    EXPECT_EQ(json::parse(answer_of(send(client, relayed("odd", "/v1/info"))).body)["name"], "odd");
    // Sent while the odd computer's late answer is still to come.
    EXPECT_EQ(json::parse(answer_of(send(client, relayed("healthy", "/v1/info"))).body)["name"], "healthy");
    zvd.wait("after", since);
    EXPECT_EQ(json::parse(answer_of(send(client, relayed("healthy", "/v1/info"))).body)["name"], "healthy");
    EXPECT_EQ(json::parse(answer_of(send(client, relayed("odd", "/v1/account/status"))).body)["device_name"], "odd");

    const json requests = zvd.log("request", since);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[0]["conn"], requests[1]["conn"]);
    EXPECT_EQ(requests[1]["conn"], requests[2]["conn"]);
    EXPECT_NE(requests[3]["conn"], requests[0]["conn"]);  // the odd one's late answer closed its connection
}

// Opens `request` and reads its body with BodyReader::read in pieces of `piece` bytes: the body,
// or the failure, and how many reads came back short before the last one.
struct ReadOut {
    std::string body;
    std::optional<Failure> failure;
    int short_reads = 0;
};

asio::awaitable<ReadOut> read_in_pieces(const Client& client, Request request, std::size_t piece) {
    ReadOut out;
    auto opened = co_await client.open(std::move(request));
    if (auto* f = std::get_if<Failure>(&opened)) {
        out.failure = *f;
        co_return out;
    }
    auto& answer = std::get<StreamedResponse>(opened);
    for (;;) {
        const std::size_t had = out.body.size();
        out.body.resize(had + piece);
        auto got = co_await answer.body->read(out.body.data() + had, piece);
        if (auto* f = std::get_if<Failure>(&got)) {
            out.body.resize(had);
            out.failure = *f;
            co_return out;
        }
        const auto n = std::get<std::size_t>(got);
        out.body.resize(had + n);
        if (n == 0) co_return out;
        if (n < piece && !answer.body->done()) ++out.short_reads;
    }
}

TEST_F(HttpClientTest, AWholeReadFillsItsBufferUntilTheBodyEnds) {
    const std::string unit = "0123456789abcdefghij";  // 20 bytes: pieces never line up with it
    const struct {
        const char* name;
        json reply;
        std::size_t size;
        bool reused;  // the next request goes over the same connection
    } cases[] = {
        // Far more than one socket read; the rest after what came with the head goes past the parser.
        {"stated length", {{"repeat", {{"text", unit}, {"size", 3'000'000}}}}, 3'000'000, true},
        {"chunked", {{"repeat", {{"text", unit}, {"size", 300'000}}}, {"chunked", true}}, 300'000, true},
        {"ended by closing",
         {{"repeat", {{"text", unit}, {"size", 300'000}}}, {"content_length", false}},
         300'000,
         false},
        {"empty", {{"text", ""}}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvd.set_scenario({{"rules", json::array({rule("/v1/body", c.reply), rule("/v1/info", {{"json", 1}})})}});
        const Client client;
        const auto since = zvd.clear();
        const auto out = tasks.run(read_in_pieces(client, get("/v1/body"), 1'000'003));
        ASSERT_FALSE(out.failure) << out.failure->description;
        ASSERT_EQ(out.body.size(), c.size);
        for (std::size_t i = 0; i < out.body.size(); i += 99'991)
            ASSERT_EQ(out.body[i], unit[i % unit.size()]) << "at " << i;
        EXPECT_EQ(out.short_reads, 0);
        EXPECT_EQ(answer_of(send(client, get("/v1/info"))).status, 200u);
        EXPECT_EQ(accepted(since), c.reused ? 1u : 2u);
    }
}

TEST_F(HttpClientTest, AWholeReadFailsAsAPieceReadDoes) {
    const struct {
        const char* name;
        json reply;
        std::chrono::milliseconds limit;
        FailureKind kind;
        std::string description_has;
    } cases[] = {
        {"cut short past the head",
         {{"repeat", {{"text", "x"}, {"size", 2'000'000}}}, {"cut_body_at", 1'500'000}},
         5s,
         FailureKind::read,
         "error reading the answer's body: connection closed before message completed"},
        {"too late", {{"json", json::object()}, {"delay_body_ms", 3000}}, 300ms, FailureKind::timeout, "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvd.set_scenario({{"rules", json::array({rule("/v1/body", c.reply)})}});
        const auto out = tasks.run(read_in_pieces(Client(), get("/v1/body", c.limit), 4'000'000));
        ASSERT_TRUE(out.failure);
        EXPECT_EQ(kind_name(out.failure->kind), kind_name(c.kind));
        EXPECT_TRUE(out.failure->after_head);
        EXPECT_NE(out.failure->description.find(c.description_has), std::string::npos) << out.failure->description;
    }
}

TEST_F(HttpClientTest, CancellingTheAwaitingTaskEndsTheExchangeAndItsConnection) {
    zvd.set_scenario({{"rules", json::array({rule("/v1/slow", {{"silent", true}})})}});
    const auto since = zvd.clear();
    const Client client;
    asio::cancellation_signal signal;
    auto wrapped = [](const Client& c, Request r) -> asio::awaitable<std::optional<HttpResult<Response>>> {
        co_return co_await c.send(std::move(r));
    };
    auto answer = asio::co_spawn(pool, wrapped(client, get("/v1/slow", 30s)),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    zvd.wait("request", since);
    asio::post(pool, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const auto got = *answer.get();
    ASSERT_TRUE(std::holds_alternative<Failure>(got));
    EXPECT_EQ(std::get<Failure>(got).kind, FailureKind::cancelled);
    zvd.wait("closed", since);
}

// A body sent from a file: its range goes out as it lies in the file, in the pieces asked for; a
// file shorter than the range, or a peer that stops taking bytes, fails the exchange.
TEST_F(HttpClientTest, AFileBodyIsItsRangeOfTheFile) {
    leaf_test::TempDir tmp;
    std::string bytes(400'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    const auto path = tmp.write("body.bin", bytes);
    const auto file = std::make_shared<SharedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file->fd, 0);
    const auto request_for = [&](std::uint64_t offset, std::uint64_t length, std::vector<std::size_t>* pieces) {
        Request request = build_request("PUT", url("/v1/put"));
        request.timeout = 5s;
        request.file_body = Request::FileBody{file, file->fd, offset, length};
        request.body_piece = 128 * 1024;
        if (pieces) request.on_body_piece = [pieces](std::size_t len) { pieces->push_back(len); };
        return request;
    };
    zvd.set_scenario({{"rules", json::array({rule("/v1/put", {{"json", json::object()}})})}});

    std::vector<std::size_t> pieces;
    auto since = zvd.clear();
    EXPECT_EQ(answer_of(send(Client(), request_for(1000, 300'000, &pieces))).status, 200u);
    const json logged = zvd.log("request", since);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(base64_decode(logged[0]["body_b64"].get<std::string>()).value(), bytes.substr(1000, 300'000));
    EXPECT_EQ(pieces, (std::vector<std::size_t>{131072, 131072, 37856}));

    // Past the end of the file: the body cannot be completed, and it is the file's fault.
    since = zvd.clear();
    const auto short_file = send(Client(), request_for(300'000, 200'000, nullptr));
    ASSERT_TRUE(std::holds_alternative<Failure>(short_file));
    EXPECT_EQ(kind_name(std::get<Failure>(short_file).kind), "body_file");
    EXPECT_EQ(std::get<Failure>(short_file).description,
              "error reading the request's body: the file ended before the body did");

    // No file at all is refused before anything is sent.
    Request no_file = request_for(0, 10, nullptr);
    no_file.file_body->fd = -1;
    since = zvd.clear();
    const auto refused = send(Client(), no_file);
    ASSERT_TRUE(std::holds_alternative<Failure>(refused));
    EXPECT_EQ(std::get<Failure>(refused).kind, FailureKind::url);
    EXPECT_TRUE(zvd.log("request", since).empty());
}

TEST_F(HttpClientTest, AFileBodyThatThePeerStopsTakingEndsAtTheTimeLimit) {
    leaf_test::TempDir tmp;
    // More than the socket buffers on both sides hold.
    const auto path = tmp.write("big.bin", std::string(64 << 20, 'x'));
    const auto file = std::make_shared<SharedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A peer that accepts and never reads.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket peer(io);
    std::thread accepting([&] { acceptor.accept(peer); });
    Request request =
        build_request("PUT", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x");
    request.timeout = 400ms;
    request.file_body = Request::FileBody{file, file->fd, 0, 64 << 20};
    const auto started = std::chrono::steady_clock::now();
    const auto got = send(Client(), request);
    accepting.join();
    ASSERT_TRUE(std::holds_alternative<Failure>(got));
    EXPECT_EQ(kind_name(std::get<Failure>(got).kind), "timeout") << std::get<Failure>(got).description;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace vidovo::http
