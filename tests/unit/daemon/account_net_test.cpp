// account_call against the stand-in daemon on this computer's port 7313 (inside a private network
// namespace): refused requests never reach the daemon, allowed ones arrive as checked, and the
// daemon's status and body come back whatever the status.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "daemon/account.hpp"
#include "daemon/daemon.hpp"
#include "standins/daemon/client.hpp"
#include "support/account_routes.hpp"

namespace vidovo {
namespace {

namespace asio = boost::asio;

// The answer of account_call (its fields in their order), or its error text.
nlohmann::ordered_json call(const RouteCase& c) {
    // Each call gets its own pool and blocks in get() until the coroutine has ended, so the tests
    // can stay plain sequential code.
    asio::thread_pool pool(2);
    auto task = [](RouteCase c) -> asio::awaitable<nlohmann::ordered_json> {
        const Timings timings;
        auto answer = co_await account_call(timings, c.method, c.path, c.body);
        // Success gives a JSON object and failure a JSON string, which is how the tests tell them
        // apart. The ordered type keeps the fields as account_call placed them.
        co_return answer ? *answer : nlohmann::ordered_json(answer.error().text());
    };
    return asio::co_spawn(pool, task(c), asio::use_future).get();
}

json local_rule(const char* method, const char* path, json reply) {
    return {{"role", "local"}, {"method", method}, {"path", path}, {"reply", std::move(reply)}};
}

class AccountNet : public ::testing::Test {
protected:
    AccountNet() { set_daemon_host_override(std::nullopt); }

    standin::daemon_process zvd{
        {{"local", "127.0.0.1:7313"}},
        {{"rules",
          {local_rule("POST", "/v1/account/invite",
                      {{"status", 409}, {"json", {{"error", "conflict"}, {"message", "an invitation is open"}}}}),
           local_rule("GET", "/v1/account/devices", {{"text", "<html>not json</html>"}}),
           local_rule("GET", "/v1/account/pending", {{"json", {{"pending", json::array()}}}}),
           local_rule("POST", "/v1/account/pending/*", {{"json", {{"ok", true}}}})}}}};
};

TEST_F(AccountNet, RefusedRequestsNeverReachTheDaemon) {
    const auto since = zvd.clear();
    std::size_t refused = 0;
    for (const auto& c : route_cases) {
        // The table of cases is shared: this test takes the rows that must be refused, the next
        // one those that pass.
        if (passes(c)) continue;
        EXPECT_EQ(call(c), c.answer) << c.method << " " << c.path;
        ++refused;
    }
    // Guards against a table or filter that leaves the loop with next to nothing to check.
    EXPECT_GT(refused, 20u);
    // Not a request, not even a connection.
    EXPECT_EQ(zvd.log("", since), json::array());
}

TEST_F(AccountNet, AllowedRequestsArriveAsCheckedAndAnswerStatusAndJson) {
    for (const auto& c : route_cases) {
        if (!passes(c)) continue;
        // Clearing for each row makes the request read below the one this row caused.
        const auto since = zvd.clear();
        const auto answer = call(c);
        ASSERT_TRUE(answer.is_object()) << answer.dump();
        const json request = zvd.wait("request", since).at(0);
        // For an allowed row the first word of the expected answer is the method the daemon must
        // see, which can differ in case from the one given.
        EXPECT_EQ(request["method"], std::string(c.answer).substr(0, std::string(c.answer).find(' ')));
        EXPECT_EQ(request["target"], c.path);
        EXPECT_EQ(request["role"], "local");
        const auto body = base64_decode(request["body_b64"].get<std::string>());
        ASSERT_TRUE(body);
        // A null body must arrive as zero bytes, not as the text "null".
        EXPECT_EQ(*body, c.body.is_null() ? "" : c.body.dump()) << c.path;
        EXPECT_EQ(answer.begin().key(), "status");
    }

    const auto answer_of = [](const char* method, std::string path, json body = nullptr) {
        // The last field is the expected answer, which call() does not read.
        return call({method, std::move(path), std::move(body), ""});
    };
    const auto status = answer_of("get", "/v1/account/status");
    EXPECT_EQ(status["status"], 200);
    EXPECT_EQ(status["json"]["signed_in"], true);
    // A 409 comes back as an ordinary answer with its body, not as an error text.
    EXPECT_EQ(answer_of("POST", "/v1/account/invite", json::object()).dump(),
              R"({"status":409,"json":{"error":"conflict","message":"an invitation is open"}})");
    // The body here is HTML, so the status is kept and json is null.
    EXPECT_EQ(answer_of("GET", "/v1/account/devices").dump(), R"({"status":200,"json":null})");
}

// Uses no fixture, so this test starts no daemon on the port.
TEST(AccountNetDown, ADaemonThatIsNotThereIsAnErrorOfTheClient) {
    set_daemon_host_override(std::nullopt);
    const auto answer = call({"GET", "/v1/account/status", nullptr, ""});
    ASSERT_TRUE(answer.is_string());
    // rfind with position 0 tests for a prefix; the rest of the text is left open.
    EXPECT_EQ(answer.get<std::string>().rfind("unreachable: ", 0), 0u) << answer;
}

}  // namespace
}  // namespace vidovo
