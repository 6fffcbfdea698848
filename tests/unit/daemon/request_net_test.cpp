// The request executor against the stand-in daemon on this computer's ports and on tailnet
// addresses (inside a private network namespace): where each target's request goes and what it
// carries, the answer's shape, header filtering and body decoding, the error texts, connection
// reuse, and the signed-in account lookup. Requests that must never be sent are proven absent by
// the stand-in's log.
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "connect/connect.hpp"
#include "core/app_state.hpp"
#include "daemon/daemon.hpp"
#include "net/turns.hpp"
#include "standins/daemon/client.hpp"
#include "support/client_support.hpp"
#include "support/descriptor_support.hpp"
#include "support/held_support.hpp"
#include "support/leaf_support.hpp"
#include "support/memory_support.hpp"
#include "xfer/engine.hpp"

namespace vidovo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json rule(std::string role, std::string path, json reply) {
    return {{"role", std::move(role)}, {"path", std::move(path)}, {"reply", std::move(reply)}};
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class Executor : public ::testing::Test {
protected:
    Executor() {
        state.timings.connect.gate_memo = 0s;  // every connect target checks the gate afresh
        // Calls held by the dozen each check the gate at once, and on a loaded machine, in
        // unoptimised instrumented code, the stand-in may answer the last of those checks after
        // the gate's real 3 s: the gate's own time limit is not what these tests prove.
        state.timings.connect.gate_request = 60s;
        set_daemon_host_override(std::nullopt);
    }

    standin::daemon_process zvd{{{"local", "127.0.0.1:7313"},
                                 {"connect", "127.0.0.1:7314"},
                                 {"peer-a", "100.101.102.103:7313"},
                                 {"peer-b", "[fd7a:115c:a1e0::1]:7313"}}};
    AppState state;
    client_test::Pool tasks;  // last: its tasks end before the state goes

    Result<DaemonResp> request(const json& req) {
        auto decoded = decode_daemon_req(req);
        if (!decoded) ADD_FAILURE() << decoded.error().text();
        return tasks.run(daemon_request(state, std::move(*decoded)));
    }
    json respond(const json& req) {
        auto r = request(req);
        if (!r) {
            ADD_FAILURE() << r.error().text();
            return nullptr;
        }
        return json(daemon_response_json(*r));
    }
    std::string error_of(const json& req) {
        auto r = request(req);
        return r ? "answered " + std::to_string(r->status) : r.error().text();
    }
    json requests(std::uint64_t since, std::string_view role = {}) {
        json out = json::array();
        for (auto& r : zvd.log("request", since))
            if (role.empty() || r["role"] == role) out.push_back(r);
        return out;
    }

private:
};

TEST_F(Executor, EachTargetReachesItsDaemonWithTheRequestAsAsked) {
    const struct {
        const char* ip;
        const char* role;
        json peer;
        const char* via;
    } cases[] = {
        {"local", "local", nullptr, "direct"},
        {"100.101.102.103", "peer", "peer-a", "direct"},
        {"fd7a:115c:a1e0:0:0:0:0:1", "peer", "peer-b", "direct"},
        {"connect:peer-a", "peer", "peer-a", "dial"},
    };
    for (const auto& c : cases) {
        const auto since = zvd.clear();
        const json answer = respond({{"ip", c.ip}, {"method", "get"}, {"path", "/v1/info?x=1"}});
        EXPECT_EQ(answer["status"], 200) << c.ip;
        const json got = requests(since, c.role);
        ASSERT_EQ(got.size(), 1u) << c.ip << " " << zvd.log("request", since).dump();
        EXPECT_EQ(got[0]["peer"], c.peer) << c.ip;
        EXPECT_EQ(got[0]["via"], c.via) << c.ip;
        EXPECT_EQ(got[0]["method"], "GET") << c.ip;
        EXPECT_EQ(got[0]["target"], "/v1/info?x=1") << c.ip;
    }
}

TEST_F(Executor, AnAnswerOfAnyStatusHasSixKeysInOrder) {
    zvd.set_scenario(
        {{"rules", json::array({rule("local", "/v1/missing",
                                     {{"status", 404}, {"json", {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}}})})}});
    const auto answer = request({{"ip", "local"}, {"method", "GET"}, {"path", "/v1/missing"}});
    ASSERT_TRUE(answer) << answer.error().text();
    const nlohmann::ordered_json out = daemon_response_json(*answer);
    std::vector<std::string> keys;
    for (const auto& [key, _] : out.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers", "json", "text", "b64", "ms"}));
    EXPECT_EQ(out["status"], 404);
    EXPECT_EQ(out["json"].dump(), R"({"a":{"c":3,"d":2},"b":1})");  // members in byte order
    EXPECT_TRUE(out["text"].is_null());
    EXPECT_TRUE(out["b64"].is_null());
    EXPECT_TRUE(out["ms"].is_number_unsigned());
    EXPECT_EQ(out["headers"]["content-type"], "application/json");
}

TEST_F(Executor, BodiesAreDecodedAsJsonTextOrBase64) {
    const struct {
        const char* name;
        json reply;
        bool binary;
        json json_value, text, b64;
    } cases[] = {
        {"empty", {{"text", ""}}, false, nullptr, "", nullptr},
        {"JSON null", {{"text", "null"}}, false, nullptr, nullptr, nullptr},
        {"object and line feed", {{"text", "{\"a\":1}\n"}}, false, {{"a", 1}}, nullptr, nullptr},
        {"object and more text", {{"text", "{\"a\":1}x"}}, false, nullptr, "{\"a\":1}x", nullptr},
        {"nested 127 deep", {{"text", nested(127)}}, false, json::parse(nested(127)), nullptr, nullptr},
        {"nested 128 deep", {{"text", nested(128)}}, false, nullptr, nested(128), nullptr},
        {"not UTF-8",
         {{"body_b64", base64_encode("caf\xe9 \xe2\x82 ok")}},
         false,
         nullptr,
         "caf\uFFFD \uFFFD ok",
         nullptr},
        {"binary 200", {{"body_b64", base64_encode(std::string("\xff\x00\xfe", 3))}}, true, nullptr, nullptr, "/wD+"},
        {"binary 200 of JSON", {{"json", {{"a", 1}}}}, true, nullptr, nullptr, base64_encode(R"({"a":1})")},
        {"binary 404", {{"status", 404}, {"json", {{"error", "x"}}}}, true, {{"error", "x"}}, nullptr, nullptr},
        {"binary 300", {{"status", 300}, {"text", "moved"}}, true, nullptr, "moved", nullptr},
    };
    for (const auto& c : cases) {
        zvd.set_scenario({{"rules", json::array({rule("local", "/v1/body", c.reply)})}});
        const json answer = respond({{"ip", "local"}, {"method", "GET"}, {"path", "/v1/body"}, {"binary", c.binary}});
        EXPECT_EQ(answer["json"], c.json_value) << c.name;
        EXPECT_EQ(answer["text"], c.text) << c.name;
        EXPECT_EQ(answer["b64"], c.b64) << c.name;
    }
}

TEST_F(Executor, HeadersKeepOnlyPrintableValuesUnderLowerCaseNames) {
    const std::string raw =
        "X-High: caf\xc3\xa9\r\nX-Ctl: a\x01"
        "b\r\nX-Del: a\x7f"
        "b\r\nX-Tab: a\tb\r\n"
        "Set-Cookie: one=1\r\nSet-Cookie: two=2\r\nX-Mixed-Case: Yes\r\n";
    zvd.set_scenario(
        {{"rules",
          json::array({rule("local", "/v1/h",
                            {{"raw_headers_b64", base64_encode(raw)}, {"text", "ok"}, {"content_type", nullptr}})})}});
    const json answer = respond({{"ip", "local"}, {"method", "GET"}, {"path", "/v1/h"}});
    EXPECT_EQ(answer["headers"],
              json({{"x-tab", "a\tb"}, {"set-cookie", "two=2"}, {"x-mixed-case", "Yes"}, {"content-length", "2"}}));
    EXPECT_EQ(answer["text"], "ok");
}

TEST_F(Executor, MethodsAndBodiesAreSentOneWayOnly) {
    const struct {
        const char* name;
        json req;
        std::string error;  // empty: sent
        std::string method, content_type, body;
    } cases[] = {
        {"non-standard method", {{"method", "purge"}}, "", "PURGE", "", ""},
        {"JSON body",
         {{"method", "Post"}, {"body", {{"b", 1}, {"a", nullptr}}}},
         "",
         "POST",
         "application/json",
         R"({"a":null,"b":1})"},
        {"null body is no body", {{"method", "POST"}, {"body", nullptr}, {"raw", nullptr}}, "", "POST", "", ""},
        {"raw bytes", {{"method", "PUT"}, {"raw", "ab\x01"}}, "", "PUT", "application/octet-stream", "ab\x01"},
        {"body and raw",
         {{"method", "POST"}, {"body", {{"a", 1}}}, {"raw", "x"}},
         "bad_request: a request carries either body or raw, not both",
         "",
         "",
         ""},
        {"empty method", {{"method", ""}}, "bad_request: bad method", "", "", ""},
        {"blank in method", {{"method", "GET X"}}, "bad_request: bad method", "", "", ""},
        {"non-ASCII method", {{"method", "gét"}}, "bad_request: bad method", "", "", ""},
        {"Unicode upper-casing", {{"method", "ﬀ"}}, "bad_request: bad method", "", "", ""},
        {"line feed in method", {{"method", "GET\n"}}, "bad_request: bad method", "", "", ""},
        {"bad path",
         {{"method", "GET"}, {"path", "/v1/../x"}},
         "bad_request: invalid daemon path '/v1/../x'",
         "",
         "",
         ""},
        {"bad target",
         {{"method", "GET"}, {"ip", "10.0.0.1"}},
         "bad_request: 10.0.0.1 is not a tailnet address",
         "",
         "",
         ""},
    };
    for (const auto& c : cases) {
        json req = {{"ip", "local"}, {"path", "/v1/echo"}};
        req.update(c.req);
        const auto since = zvd.clear();
        const auto answer = request(req);
        const json got = requests(since);
        if (!c.error.empty()) {
            EXPECT_EQ(answer ? "sent" : answer.error().text(), c.error) << c.name;
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0]["method"], c.method) << c.name;
        json types = json::array();
        for (const auto& field : got[0]["headers"])
            if (field[0].get<std::string>() == "content-type" || field[0].get<std::string>() == "Content-Type")
                types.push_back(field[1]);
        EXPECT_EQ(types, c.content_type.empty() ? json::array() : json::array({c.content_type})) << c.name;
        EXPECT_EQ(base64_decode(got[0]["body_b64"].get<std::string>()).value(), c.body) << c.name;
    }
}

TEST_F(Executor, FailuresGiveTheirCommandErrorTexts) {
    const std::string timeout = "timeout: zvd did not answer in time";
    const struct {
        const char* name;
        json req;
        json reply;  // for /v1/t on every daemon; null: none
        std::string error;
    } cases[] = {
        {"head too late", {{"timeout_s", 1}}, {{"json", json::object()}, {"delay_head_ms", 2500}}, timeout},
        {"body too late", {{"timeout_s", 1}}, {{"json", json::object()}, {"delay_body_ms", 2500}}, timeout},
        {"no time at all", {{"timeout_s", 0}}, nullptr, timeout},
        {"nothing listens",
         {{"ip", "100.101.102.104"}},
         nullptr,
         "unreachable: could not connect to zvd (is ZV running on that machine?)"},
        {"no route to the address",
         {{"ip", "100.64.9.9"}},
         nullptr,
         "unreachable: could not connect to zvd (is ZV running on that machine?)"},
        {"connection dropped",
         json::object(),
         {{"close", true}},
         "unreachable: error reading the answer: connection closed before message completed"},
        {"body cut short",
         json::object(),
         {{"text", "0123456789"}, {"cut_body_at", 3}},
         "unreachable: error reading the answer's body: connection closed before message completed"},
    };
    for (const auto& c : cases) {
        zvd.set_scenario(
            {{"rules", c.reply.is_null() ? json::array() : json::array({{{"path", "/v1/t"}, {"reply", c.reply}}})}});
        json req = {{"ip", "local"}, {"method", "GET"}, {"path", "/v1/t"}};
        req.update(c.req);
        const auto since = zvd.clear();
        EXPECT_EQ(error_of(req), c.error) << c.name;
        if (c.reply.is_null()) {
            EXPECT_TRUE(requests(since).empty()) << c.name;
        }
    }
}

// An answer longer than its route's limit is refused before it is held, from this computer's daemon
// and another's alike; the routes that carry pictures read more than the JSON routes.
TEST_F(Executor, AnAnswerPastItsRoutesLimitIsRefused) {
    const std::string json_limit =
        "unreachable: zvd's answer was not read: the answer is longer than 8 MiB, the most this request reads";
    const std::string picture_limit =
        "unreachable: zvd's answer was not read: the answer is longer than 32 MiB, the most this request reads";
    const auto of_size = [](std::size_t size, bool chunked) {
        return json{{"repeat", {{"text", "0123456789abcdef"}, {"size", size}}}, {"chunked", chunked}};
    };
    const std::size_t mib = 1u << 20;
    const struct {
        const char* name;
        std::string ip, path;
        json reply;
        bool binary;
        std::string outcome;  // "answered 200" or the error
    } cases[] = {
        {"status, stated length", "local", "/v1/stream/status", of_size(200 * mib, false), false, json_limit},
        {"info of another computer, chunked", "100.101.102.103", "/v1/info", of_size(9 * mib, true), false, json_limit},
        {"info at the limit", "local", "/v1/info", of_size(8 * mib, true), false, "answered 200"},
        {"screenshot of 9 MiB", "local", "/v1/screenshot?scale=1", of_size(9 * mib, false), true, "answered 200"},
        {"screenshot past its limit", "local", "/v1/screenshot", of_size(33 * mib, true), true, picture_limit},
        {"clipboard of 9 MiB", "local", "/v1/clipboard", of_size(9 * mib, false), false, "answered 200"},
    };
    for (const auto& c : cases) {
        const std::string route = c.path.substr(0, c.path.find('?'));
        zvd.set_scenario({{"rules", json::array({{{"path", route}, {"reply", c.reply}}})}});
        EXPECT_EQ(error_of({{"ip", c.ip}, {"method", "GET"}, {"path", c.path}, {"binary", c.binary}}), c.outcome)
            << c.name;
    }
}

// "[{},{},...,{}]" of `bytes` bytes at most: three bytes a value.
std::string empty_objects(std::size_t bytes) {
    std::string text = "[";
    while (text.size() + 6 <= bytes) text += "{},";
    text += "{}]";
    return text;
}

// A folder's listing of `count` files as a daemon gives it.
std::string listing(std::size_t count) {
    const std::string folder = "/home/sam/Pictures/Camera uploads/2024/Summer holidays in the mountains";
    json entries = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "IMG_20240714_" + std::to_string(100'000'000 + i) + ".jpeg";
        entries.push_back({{"name", name},
                           {"path", folder + "/" + name},
                           {"kind", "file"},
                           {"size", 4'000'000 + i},
                           {"modified", "2024-07-14T10:00:00Z"}});
    }
    return json{{"path", folder}, {"entries", entries}, {"truncated", false}}.dump();
}

// A computer's waiting requests as its daemon lists them, `count` of them from one requester.
std::string waiting_requests(std::size_t count) {
    json approvals = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = "req-" + std::to_string(100'000 + i);
        approvals.push_back({{"id", id},
                             {"caller", "photo-backup"},
                             {"scope", "files"},
                             {"endpoint", "GET /v1/files/get"},
                             {"summary", "read /home/sam/Pictures/IMG_" + std::to_string(i) + ".jpeg"},
                             {"created_at", "2026-12-16T10:00:00Z"},
                             {"expires_at", "2026-12-16T10:02:00Z"},
                             {"requester_kind", "connect"},
                             {"requester_device", "laptop-7"},
                             {"status", "pending"},
                             {"remember", false},
                             {"agent", nullptr}});
    }
    return json{{"approvals", approvals}}.dump();
}

// What an answer may cost goes by its route, in values as well as bytes: a folder's listing of
// 40,000 files and a computer flooded with 10,000 waiting requests are read whole, while waiting
// requests of more values or bytes than the page can poll, or 8 MiB of empty objects on any route,
// are refused before they are built, here or in the page.
TEST_F(Executor, AnAnswerCostsAtMostWhatItsRouteCarries) {
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string outcome;  // "answered 200" or the error
    };
    // The stand-in serves each answer from a file: megabytes of text handed over inside a scenario
    // cost it far more to read than the request does.
    leaf_test::TempDir folder;
    int answers = 0;
    // Answers the answer's JSON (null when there is none).
    const auto answer_to = [&](const Case& c) {
        const std::string route = c.path.substr(0, c.path.find('?'));
        // A file of its own: the stand-in may still be sending a refused answer's file.
        const auto file = folder.write("answer-" + std::to_string(++answers), c.body);
        zvd.set_scenario({{"rules", json::array({{{"path", route}, {"reply", {{"file", file.string()}}}}})}});
        auto answer = request({{"ip", "connect:peer-a"}, {"method", "GET"}, {"path", c.path}});
        EXPECT_EQ(answer ? "answered " + std::to_string(answer->status) : answer.error().text(), c.outcome) << c.name;
        if (c.outcome == "answered 200") {
            EXPECT_TRUE(answer && answer->json.is_object()) << c.name;
        }
        return answer ? std::move(answer->json) : json(nullptr);
    };

    const std::string values_refused = "unreachable: zvd's answer was not read: the answer holds more than ";
    const Case refused[] = {
        {"8 MiB of empty objects", "/v1/info", empty_objects(std::size_t{8} << 20),
         values_refused + "100000 values, the most this request reads"},
        {"waiting requests past what the page polls", "/v1/approvals", empty_objects(900'000),
         values_refused + "250000 values, the most this request reads"},
        {"waiting requests of more than 8 MiB", "/v1/approvals",
         json{{"approvals", json::array()}, {"note", std::string((std::size_t{8} << 20) + 1, 'a')}}.dump(),
         "unreachable: zvd's answer was not read: the answer is longer than 8 MiB, the most this request reads"},
    };
    const long peak_before = memory_test::peak_rss_kib();
    for (const auto& c : refused) {
        answer_to(c);
        // Not built whole: 8 MiB of empty objects alone cost some 280 MiB.
        if (memory_test::peaks_count_only_held_memory) {
            EXPECT_LT(memory_test::peak_rss_kib() - peak_before, 64 * 1024) << c.name;
        }
    }

    const std::string big_listing = listing(40'000);
    ASSERT_GT(big_listing.size(), std::size_t{8} << 20);
    const std::string flood = waiting_requests(10'000);
    ASSERT_GT(flood.size(), std::size_t{2} << 20);
    const Case read[] = {
        {"a few waiting requests", "/v1/approvals", R"({"approvals":[{"id":"a"},{"id":"b"}]})", "answered 200"},
        {"10,000 waiting requests", "/v1/approvals", flood, "answered 200"},
        {"a listing of 40,000 files", "/v1/files/list?path=/home/sam", big_listing, "answered 200"},
    };
    for (const auto& c : read) {
        const json answer = answer_to(c);
        if (c.body == flood) {
            EXPECT_EQ(answer.contains("approvals") ? answer.at("approvals").size() : 0u, 10'000u);
        }
    }
}

// A burst of calls to one daemon under a low limit on open descriptors: the client's bound keeps it
// within the limit, so every call is answered, and few sockets stay open afterwards. With no
// descriptor to spare, the failure is this computer's, never the daemon's.
TEST_F(Executor, ABurstStaysWithinALowDescriptorLimit) {
    zvd.set_scenario(
        {{"rules", json::array({rule("local", "/v1/info", {{"json", {{"ok", true}}}, {"delay_head_ms", 20}})})}});
    const auto sockets_before = descriptor_test::open_descriptors().sockets;
    zvd.clear();
    std::vector<Result<DaemonResp>> answers;
    std::size_t most_sockets = 0;
    {
        const rlim_t room = descriptor_test::lowest_free_descriptor() + 64;
        descriptor_test::ScopedFileLimit limit(room);
        descriptor_test::SocketPeak peak(static_cast<int>(room));
        std::vector<std::future<std::optional<Result<DaemonResp>>>> calls;
        for (int i = 0; i < 1000; ++i) {
            auto call = [](AppState& state) -> boost::asio::awaitable<std::optional<Result<DaemonResp>>> {
                DaemonReq req;
                req.target = parse_daemon_target("local");
                req.method = std::string("GET");
                req.path = "/v1/info";
                // A call's limit covers its wait for a turn, behind up to 999 others here: served
                // by unoptimised instrumented code beside other work, the last of them may wait
                // past the usual 20 s, which says nothing of the descriptors.
                req.timeout_s = 120;
                co_return co_await daemon_request(state, std::move(req));
            };
            calls.push_back(boost::asio::co_spawn(tasks.pool, call(state), boost::asio::use_future));
        }
        for (auto& call : calls) answers.push_back(std::move(*call.get()));
        most_sockets = peak.stop();
    }
    std::size_t answered = 0;
    std::string first_failure;
    for (const auto& answer : answers) {
        if (answer && answer->status == 200)
            ++answered;
        else if (first_failure.empty())
            first_failure = answer ? "status " + std::to_string(answer->status) : answer.error().text();
    }
    EXPECT_EQ(answered, answers.size()) << first_failure;
    EXPECT_LE(most_sockets, sockets_before + 48);
    EXPECT_LE(descriptor_test::open_descriptors().sockets, sockets_before + 48);

    // No descriptor to spare, and no idle connection to the other computer to use instead.
    if (descriptor_test::sanitizers_need_descriptors) return;
    const auto failed = [&] {
        descriptor_test::ScopedFileLimit limit(descriptor_test::lowest_free_descriptor());
        return request({{"ip", "100.101.102.103"}, {"method", "GET"}, {"path", "/v1/info"}});
    }();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "io: this computer has too many open files to connect to zvd (error trying to connect: Too many open "
              "files)");
}

// The limit of calls held by computers that never answer: far past anything a test waits for, so
// that none of them gives its turn back while the test looks at what other calls get.
constexpr std::uint64_t held_limit_s = 600;
// The limit of a call that must find a turn beside them: long enough for a loaded machine, far
// short of the held calls' limit, so that a call kept from every turn runs out of it.
constexpr std::uint64_t answer_limit_s = 30;

// Calls to daemons left waiting for answers that never come, ended together by cancelling them.
class HeldCalls : public held_test::HeldTasks<Result<DaemonResp>> {
public:
    HeldCalls(AppState& state, boost::asio::thread_pool& pool) : HeldTasks(pool), state_(state) {}
    void add(const json& req) {
        auto decoded = decode_daemon_req(req);
        ASSERT_TRUE(decoded);
        HeldTasks::add(daemon_request(state_, std::move(*decoded)));
    }

private:
    AppState& state_;
};

// Every account computer is reached through the one connect service, yet each has turns of its
// own: with 60 calls held by a computer that never answers and two transfers at full width from one
// that stalled, a third computer is answered at once, and the stalled one still answers the page. A
// call to the hung one that waits past its limit was never sent, and says so as this computer's
// failure.
TEST_F(Executor, OneSlowComputerStarvesNoOther) {
    leaf_test::ScopedEnv chunks("ZV_CHUNK_MB", "0"), streams("ZV_STREAMS", "32");
    leaf_test::TempDir folder;
    const auto source = folder.write("remote.bin", std::string(std::size_t{40} << 18, 'x'));  // 40 chunks
    zvd.set_scenario({{"rules", json::array({
                                    {{"peer", "hung"}, {"reply", {{"silent", true}}}},
                                    {{"peer", "stalled"}, {"path", "/v1/files/get"}, {"reply", {{"silent", true}}}},
                                })}});
    const auto count = [&](std::uint64_t since, const std::string& peer, const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : requests(since, "peer"))
            if (r["peer"] == peer && r["target"].get<std::string>().starts_with(path)) ++n;
        return n;
    };
    HeldCalls held(state, tasks.pool);
    // Two downloads at full width, cancelled and waited for however the test ends.
    Runtime runtime{2, 8};
    struct Transfers {
        std::vector<CancelToken> tokens{2};
        std::vector<std::future<xfer::Outcome>> running;
        ~Transfers() {
            for (auto& token : tokens) token.cancel();
            for (auto& download : running) download.wait();
        }
    } transfers;
    // Waits until the stand-in has received `n` requests of `path` for `peer`, each new request
    // being a moment to count again, or until a held call or a transfer has ended, whose requests
    // would then never come; answers how many it received.
    const auto wait_for = [&](std::uint64_t since, const std::string& peer, const std::string& path, std::size_t n) {
        while (count(since, peer, path) < n) {
            if (const auto ended = held.ended()) {
                ADD_FAILURE() << "a held call ended: " << (*ended ? "answered" : ended->error().text());
                break;
            }
            const auto done = std::find_if(transfers.running.begin(), transfers.running.end(), [](auto& download) {
                return download.wait_for(0s) == std::future_status::ready;
            });
            if (done != transfers.running.end()) {
                ADD_FAILURE() << "a transfer ended";
                break;
            }
            const json seen = zvd.log("request", since);
            const std::uint64_t last = seen.empty() ? since : seen.back()["seq"].get<std::uint64_t>();
            try {
                zvd.wait("request", last, 1, 1s);
            } catch (const std::runtime_error&) {
                // none came within the second: look at the calls and count again
            }
        }
        return count(since, peer, path);
    };
    const auto since = zvd.clear();
    for (int i = 0; i < 60; ++i)
        held.add({{"ip", "connect:hung"}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", held_limit_s}});
    ASSERT_EQ(wait_for(since, "hung", "/v1/info", 48), 48u);

    for (std::size_t i = 0; i < transfers.tokens.size(); ++i)
        transfers.running.push_back(boost::asio::co_spawn(
            runtime.executor(),
            xfer::run_download(xfer::EngineEnv{runtime, state, [](const nlohmann::ordered_json&) {}},
                               parse_daemon_target("connect:stalled"), source.string(), folder.path().string(),
                               "copy-" + std::to_string(i), transfers.tokens[i]),
            boost::asio::use_future));
    ASSERT_EQ(wait_for(since, "stalled", "/v1/files/get", 32), 32u);

    const auto healthy =
        request({{"ip", "connect:healthy"}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", answer_limit_s}});
    ASSERT_TRUE(healthy) << healthy.error().text();
    EXPECT_EQ(healthy->status, 200u);
    const auto stalled =
        request({{"ip", "connect:stalled"}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", answer_limit_s}});
    ASSERT_TRUE(stalled) << stalled.error().text();
    EXPECT_EQ(stalled->status, 200u);
    EXPECT_EQ(error_of({{"ip", "connect:hung"}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", 1}}),
              "timeout: the request was not sent: this computer waited for one of its 48 open requests to that "
              "computer to end, and none did in time");
    EXPECT_EQ(count(since, "hung", "/v1/info"), 48u);
    EXPECT_EQ(count(since, "stalled", "/v1/files/get"), 32u);  // the transfers leave 16 turns to the page
}

// Waits until each of the `held` calls made since `since` to computers that never answer
// ("hung-<n>") has passed its gate check and then either reached the stand-in or waits for a turn.
// Such a wait ends only when a turn is given back, which none is while the calls are held: they have
// then taken every turn they may, however long a loaded machine took to send them. A new request is
// a moment to look again. Answers how many reached the stand-in (all it has when the wait hangs).
std::size_t every_held_call_placed(standin::daemon_process& zvd, std::uint64_t since, std::size_t held) {
    const auto end = std::chrono::steady_clock::now() + leaf_test::hang_limit;
    for (;;) {
        const json seen = zvd.log("request", since);
        std::size_t checked = 0, sent = 0;
        for (const auto& r : seen) {
            if (r["role"] == "connect" && r["target"] == "/v1/connect/status") ++checked;
            if (r["peer"].is_string() && r["peer"].get<std::string>().starts_with("hung-")) ++sent;
        }
        if (checked >= held && sent + http::exchanges_waiting_on_others() == held) return sent;
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << sent << " of " << held << " held calls sent, " << http::exchanges_waiting_on_others()
                          << " waiting for a turn, " << checked << " through the gate";
            return sent;
        }
        const std::uint64_t last = seen.empty() ? since : seen.back()["seq"].get<std::uint64_t>();
        try {
            zvd.wait("request", last, 1, 100ms);
        } catch (const std::runtime_error&) {
            // none came meanwhile: look at the waits again
        }
    }
}

// Rules for computers behind the dial route that take every request and never answer.
json hung_computers(std::size_t count) {
    json rules = json::array();
    for (std::size_t i = 1; i <= count; ++i)
        rules.push_back({{"peer", "hung-" + std::to_string(i)}, {"reply", {{"silent", true}}}});
    return rules;
}

// Asks a computer that answers (through the dial route) and this computer's daemon at the same
// moment; answers each one's status, or its error.
std::pair<std::string, std::string> ask_healthy_and_local(AppState& state, boost::asio::thread_pool& pool) {
    auto call = [](AppState& s, std::string ip) -> boost::asio::awaitable<std::optional<std::string>> {
        auto req =
            decode_daemon_req({{"ip", ip}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", answer_limit_s}});
        auto answer = co_await daemon_request(s, std::move(*req));
        co_return answer ? "answered " + std::to_string(answer->status) : answer.error().text();
    };
    auto healthy = boost::asio::co_spawn(pool, call(state, "connect:healthy"), boost::asio::use_future);
    auto local = boost::asio::co_spawn(pool, call(state, "local"), boost::asio::use_future);
    return {*healthy.get(), *local.get()};
}

// Computers that never answer, each holding every turn it may, and enough of them to fill the
// process's ceiling of exchanges: a computer that answers, and this computer's own daemon, are
// still answered at once. With the ceiling that the usual limit of 1024 descriptors gives, 48 calls
// held on each of 11 computers; under a real limit of 256 descriptors, three such computers, after
// bursts that left idle connections to other computers behind, which must not take the
// descriptors the answering calls need.
TEST_F(Executor, ComputersThatNeverAnswerLeaveTurnsToOneThatDoesAndToThisComputer) {
    const struct {
        const char* name;
        std::size_t ceiling;      // what the descriptor limit gives
        rlim_t descriptor_limit;  // 0: the test's own
        std::size_t hung;
    } cases[] = {
        // The low limit first: what the other case leaves idle would count against it.
        {"256 descriptors", 128, 256, 3},
        {"1024 descriptors", 512, 0, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const descriptor_test::ScopedCeiling ceiling(c.ceiling);
        std::optional<descriptor_test::ScopedFileLimit> limit;
        if (c.descriptor_limit != 0) limit.emplace(c.descriptor_limit);

        // Bursts to three other daemons, each connection going idle once answered.
        zvd.set_scenario({{"rules", json::array({{{"path", "/v1/info"},
                                                  {"reply", {{"json", {{"ok", true}}}, {"delay_head_ms", 200}}}}})}});
        std::vector<std::future<std::optional<Result<DaemonResp>>>> burst;
        for (const char* ip : {"100.101.102.103", "fd7a:115c:a1e0::1", "local"})
            for (int i = 0; i < 48; ++i) {
                auto call = [](AppState& s,
                               std::string target) -> boost::asio::awaitable<std::optional<Result<DaemonResp>>> {
                    auto req = decode_daemon_req({{"ip", target}, {"method", "GET"}, {"path", "/v1/info"}});
                    co_return co_await daemon_request(s, std::move(*req));
                };
                burst.push_back(boost::asio::co_spawn(tasks.pool, call(state, ip), boost::asio::use_future));
            }
        for (auto& call : burst) ASSERT_TRUE(*call.get());

        zvd.set_scenario({{"rules", hung_computers(c.hung)}});
        const auto since = zvd.clear();
        HeldCalls held(state, tasks.pool);
        for (std::size_t i = 1; i <= c.hung; ++i)
            for (int n = 0; n < 48; ++n)
                held.add({{"ip", "connect:hung-" + std::to_string(i)},
                          {"method", "GET"},
                          {"path", "/v1/info"},
                          {"timeout_s", held_limit_s}});
        ASSERT_GT(every_held_call_placed(zvd, since, c.hung * 48), c.ceiling / 2);

        const auto [healthy, local] = ask_healthy_and_local(state, tasks.pool);
        EXPECT_EQ(healthy, "answered 200");
        EXPECT_EQ(local, "answered 200");
        held.end();
    }
}

// Thousands of computers that never answer, each holding the one call the page polls it with, take
// at most the ceiling less an eighth: a computer that answered lately still finds a turn, and so
// does this computer's daemon. With the usual limit of 1024 descriptors, 3,000 of them; under a
// real limit of 256, 1,000.
TEST_F(Executor, ManyComputersHoldingOneCallEachLeaveTurnsToOneThatAnswers) {
    const struct {
        const char* name;
        std::size_t ceiling;
        rlim_t descriptor_limit;  // 0: the test's own
        std::size_t hung;
    } cases[] = {
        {"256 descriptors", 128, 256, 1000},
        {"1024 descriptors", 512, 0, 3000},
    };
    state.timings.connect.gate_memo = 15s;  // the calls' gate checks are not what is counted here
    zvd.set_scenario({{"rules", json::array({{{"peer", "healthy"}, {"reply", {{"json", {{"ok", true}}}}}},
                                             {{"role", "peer"}, {"reply", {{"silent", true}}}}})}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const descriptor_test::ScopedCeiling ceiling(c.ceiling);
        std::optional<descriptor_test::ScopedFileLimit> limit;
        if (c.descriptor_limit != 0) limit.emplace(c.descriptor_limit);
        // The page's last poll found the healthy computer answering.
        EXPECT_EQ(error_of({{"ip", "connect:healthy"}, {"method", "GET"}, {"path", "/v1/info"}}), "answered 200");

        const auto since = zvd.clear();
        HeldCalls held(state, tasks.pool);
        for (std::size_t i = 1; i <= c.hung; ++i)
            held.add({{"ip", "connect:hung-" + std::to_string(i)},
                      {"method", "GET"},
                      {"path", "/v1/info"},
                      {"timeout_s", held_limit_s}});
        // Meanwhile the page goes on asking the healthy computer every few seconds, so its answer
        // stays recent however long this machine takes to send the others' requests.
        for (int asked = 0;; ++asked) {
            try {
                zvd.wait("request", since, c.ceiling - c.ceiling / 8, 5s);
                break;
            } catch (const std::runtime_error&) {
                ASSERT_LT(asked, 24) << "the hung computers' requests did not reach the stand-in in 2 minutes";
            }
            EXPECT_EQ(error_of({{"ip", "connect:healthy"}, {"method", "GET"}, {"path", "/v1/info"}}), "answered 200");
        }

        const auto [healthy, local] = ask_healthy_and_local(state, tasks.pool);
        EXPECT_EQ(healthy, "answered 200");
        EXPECT_EQ(local, "answered 200");
        held.end();
    }
}

// However many computers that never answer hold a turn each, this computer's own daemon is still
// answered, on the loopback or on its tailnet address where it answers only there.
TEST_F(Executor, ThisComputersDaemonIsAnsweredWhateverOtherComputersHold) {
    const descriptor_test::ScopedCeiling ceiling(128);
    zvd.set_scenario({{"rules", hung_computers(40)}});
    const auto since = zvd.clear();
    HeldCalls held(state, tasks.pool);
    std::size_t calls = 0;
    for (std::size_t i = 1; i <= 40; ++i)
        for (int n = 0; n < (i <= 2 ? 48 : 1); ++n, ++calls)
            held.add({{"ip", "connect:hung-" + std::to_string(i)},
                      {"method", "GET"},
                      {"path", "/v1/info"},
                      {"timeout_s", held_limit_s}});
    ASSERT_GT(every_held_call_placed(zvd, since, calls), 64u);

    for (const bool on_tailnet : {false, true}) {
        SCOPED_TRACE(on_tailnet ? "on its tailnet address" : "on the loopback");
        if (on_tailnet) set_daemon_host_override("100.101.102.103");
        EXPECT_EQ(error_of({{"ip", "local"}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", answer_limit_s}}),
                  "answered 200");
    }
    set_daemon_host_override(std::nullopt);
}

TEST_F(Executor, AFailingGateIsReportedBeforeTheMethodIsJudged) {
    zvd.set_scenario({{"rules", json::array({rule("connect", "/v1/connect/status", {{"status", 503}})})}});
    const auto since = zvd.clear();
    EXPECT_EQ(error_of({{"ip", "connect:peer-a"}, {"method", "bad method"}, {"path", "/v1/info"}}),
              "unreachable: RO Vidovod on this computer answered 503.");
    for (const auto& r : requests(since)) EXPECT_NE(r["via"], "dial") << r.dump();
}

// Requests in turn reuse a connection, each connection for one more request: the answer to the
// second may have been one the daemon sent unasked, whose real answer must then meet no request.
TEST_F(Executor, RequestsInTurnReuseEachConnectionOnce) {
    const auto since = zvd.clear();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(request({{"ip", "local"}, {"method", "GET"}, {"path", "/v1/info"}}));
    EXPECT_EQ(zvd.log("accept", since).size(), 2u);
    const json sent = requests(since);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["conn"], sent[1]["conn"]);
    EXPECT_EQ(sent[2]["conn"], sent[3]["conn"]);
}

TEST_F(Executor, TheSignedInAccountIdIsTakenOnlyWhenItIsPlainlySo) {
    const std::string id128(128, 'a');
    const struct {
        json reply;
        std::optional<std::string> id;
    } cases[] = {
        {{{"json", {{"signed_in", true}, {"account_id", "acct-1.x_Y"}}}}, "acct-1.x_Y"},
        {{{"json", {{"signed_in", true}, {"account_id", id128}}}}, id128},
        {{{"json", {{"signed_in", true}, {"account_id", id128 + "a"}}}}, std::nullopt},
        {{{"json", {{"signed_in", true}, {"account_id", ""}}}}, std::nullopt},
        {{{"json", {{"signed_in", true}, {"account_id", "a b"}}}}, std::nullopt},
        {{{"json", {{"signed_in", true}, {"account_id", "a/b"}}}}, std::nullopt},
        {{{"json", {{"signed_in", true}, {"account_id", 7}}}}, std::nullopt},
        {{{"json", {{"signed_in", "true"}, {"account_id", "acct"}}}}, std::nullopt},
        {{{"json", {{"signed_in", false}, {"account_id", "acct"}}}}, std::nullopt},
        {{{"status", 201}, {"json", {{"signed_in", true}, {"account_id", "acct"}}}}, std::nullopt},
        {{{"json", json::array({1})}}, std::nullopt},
        {{{"close", true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        zvd.set_scenario({{"rules", json::array({rule("local", "/v1/account/status", c.reply)})}});
        const auto since = zvd.clear();
        EXPECT_EQ(tasks.run(signed_in_account_id(state)), c.id) << c.reply.dump();
        const json got = requests(since);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["method"], "GET");
    }
}

}  // namespace
}  // namespace vidovo
