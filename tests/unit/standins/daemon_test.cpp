// The stand-in daemon as GoogleTests see it through standins/daemon/client.hpp: scripted answers
// reach a client, the dial route relays to the computer named in it, the log and its wait tell
// what arrived, and the stand-in goes away with its owner. Listeners use free loopback ports, so
// these need no private namespace (selftest.py covers the fixed ports and tailnet addresses).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "standins/daemon/client.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using json = nlohmann::json;

struct plain_answer {
    unsigned status;
    std::string body;
};

// Sends one GET on its own connection and blocks until the whole response is parsed. These
// overloads take no error code, so a failed connect, write or read throws and fails the calling
// test.
plain_answer fetch(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), res.body()};
}

// Port 0 lets the system choose a free port; the tests ask port() with the listener's name for the
// one it got.
const standin::daemon_process::listen_list one = {{"local", "127.0.0.1:0"}};
const standin::daemon_process::listen_list three = {
    {"local", "127.0.0.1:0"}, {"connect", "127.0.0.1:0"}, {"peer-a", "127.0.0.1:0"}};

TEST(StandinDaemon, ScriptedAnswersReachTheClientDirectlyAndThroughTheDialRoute) {
    standin::daemon_process zvd(three);
    // The rule names both a computer and a path. It has to match on the peer's own listener and
    // through the dial route, but not for another computer or the local listener.
    zvd.set_scenario({{"rules", json::array({{{"peer", "peer-a"},
                                              {"path", "/v1/info"},
                                              {"reply", {{"status", 503}, {"json", {{"error", "asleep"}}}}}}})}});
    // The value from clear marks the place in the log from which the later wait counts.
    const auto since = zvd.clear();

    const struct {
        std::uint16_t port;
        std::string target;
        unsigned status;
    } cases[] = {
        {zvd.port("peer-a"), "/v1/info", 503},
        {zvd.port("connect"), "/v1/connect/dial/peer-a/v1/info?x=1", 503},
        {zvd.port("connect"), "/v1/connect/dial/other/v1/info", 200},  // another computer: built-in answer
        {zvd.port("local"), "/v1/info", 200},
    };
    for (const auto& c : cases) {
        const auto got = fetch(c.port, c.target);
        EXPECT_EQ(got.status, c.status) << c.target;
        if (c.status == 503) {
            EXPECT_EQ(json::parse(got.body), json({{"error", "asleep"}})) << c.target;
        }
    }

    // fetch returns after its answer has arrived, so the log keeps the order of the table: index 1
    // is the dialled request. Its target has lost the /v1/connect/dial/peer-a prefix but kept
    // ?x=1, while wire_target shows the path as sent.
    const json requests = zvd.wait("request", since, 4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1]["role"], "peer");
    EXPECT_EQ(requests[1]["peer"], "peer-a");
    EXPECT_EQ(requests[1]["via"], "dial");
    EXPECT_EQ(requests[1]["target"], "/v1/info?x=1");
    EXPECT_EQ(requests[1]["wire_target"], "/v1/connect/dial/peer-a/v1/info?x=1");
    EXPECT_EQ(requests[2]["peer"], "other");
    EXPECT_EQ(requests[3]["role"], "local");
}

TEST(StandinDaemon, RefusesABadScenarioAndKeepsTheOldOne) {
    // 418 differs from the built-in 200, so seeing it at the end proves that the first scenario is
    // still in force.
    standin::daemon_process zvd(one, {{"rules", json::array({{{"path", "/v1/info"}, {"reply", {{"status", 418}}}}})}});
    try {
        zvd.set_scenario({{"rules", json::array({{{"path", "/v1/info"}, {"reply", {{"stauts", 200}}}}})}});
        // FAIL records the failure and returns; it does not throw, so the handler below sees just
        // what set_scenario threw.
        FAIL() << "a misspelt key was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("stauts"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fetch(zvd.port("local"), "/v1/info").status, 418u);
}

TEST(StandinDaemon, WaitingForTheLogTimesOutWhenNothingArrives) {
    standin::daemon_process zvd(one);
    // The argument clear() runs before the wait starts, and no request follows it, so the 50 ms
    // must run out.
    EXPECT_THROW(zvd.wait("request", zvd.clear(), 1, std::chrono::milliseconds(50)), std::runtime_error);
}

TEST(StandinDaemon, GoesAwayWithItsOwner) {
    // Declared outside the block so that the number outlives the daemon. The successful fetch
    // inside shows that the port was open, which ties the later refusal to the end of the owner's
    // scope.
    std::uint16_t port = 0;
    {
        standin::daemon_process zvd(one);
        port = zvd.port("local");
        EXPECT_EQ(fetch(port, "/v1/info").status, 200u);
    }
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // With an error code argument the refusal comes back as a value to compare instead of an
    // exception.
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
