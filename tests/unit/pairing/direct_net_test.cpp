// Pairing and unpairing a computer on its verified home-network address, directly: the stand-in
// daemon plays this computer's connect service and the other computer's daemon and stream host
// (which holds a pairing until the test approves it), the stand-in viewer plays this computer's
// viewer, and a bare listener on 192.168.77.20:47989 the other computer's stream port.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "pairing/attempts.hpp"
#include "pairing/pairing.hpp"
#include "standins/daemon/client.hpp"
#include "support/pairing_support.hpp"

namespace vidovo {
namespace {

using client_test::run_on_pool;
using namespace std::chrono_literals;
using nlohmann::json;
using pairing_test::PairingWorld;

constexpr const char* home_ip = "192.168.77.20";
// The name an attempt is registered and cancelled under, as in the key "pair:office-mac" checked
// below; the scenario lists the same computer under the id "office-1".
constexpr const char* device = "office-mac";

json scenario(json stream, json rules = json::array()) {
    // The right side of an assignment is evaluated first, so value() looks for the key before
    // operator[] can insert a null under it.
    stream["bind_address"] = stream.value("bind_address", json(home_ip));
    return {{"devices", json::array({{{"id", "office-1"}, {"name", "Office"}, {"lan_address", home_ip}}})},
            {"stream", std::move(stream)},
            {"rules", std::move(rules)}};
}

// Members are built in the order they stand: `zvd` must be running before `since` is taken from
// it. PairingWorld, as a base, is set up before them all and torn down after them.
class DirectPairing : public ::testing::Test, protected PairingWorld {
protected:
    Timings timings = pairing_test::quick_timings();
    standin::daemon_process zvd{{{"local", "127.0.0.1:7313"}, {"connect", "127.0.0.1:7314"}},
                                scenario(json::object()),
                                {"--stream-port", std::string(home_ip) + ":47989"}};
    // The mark that clear() hands back. Passing it to zvd.log() limits a search to what came
    // later, so a test that changes scenario part way takes a new one.
    std::uint64_t since = zvd.clear();

    PairRequest request(bool force = false) const { return PairRequest{device, home_ip, force, "office-1"}; }
    // Blocks the calling thread until the attempt has ended. A refusal is still a Result with a
    // value: the reason is in PairResult's `error` and `message`, which is why tests assert the
    // Result first and then read those.
    Result<PairResult> pair(bool force = false) { return run_on_pool(stream_pair(timings, request(force))); }
    Result<PairResult> unpair() { return run_on_pool(stream_unpair(timings, request())); }

    // Runs the pairing on a thread of its own, for tests that act while it waits.
    // `result` is read once the thread is joined; `finished` while it may still run.
    struct Running {
        // Empty until pair() has returned, which keeps "no result" apart from a Result that holds
        // an error.
        std::optional<Result<PairResult>> result;
        // Set after `result` is filled, so whoever reads true here can rely on the result being
        // there.
        std::atomic<bool> finished{false};
        std::thread thread;
        // A failed ASSERT leaves the test body early, and destroying a std::thread that is still
        // joinable would end the whole process. Joining in the body also keeps the members alive
        // while the thread may still write to them. It waits for as long as the attempt takes.
        ~Running() {
            if (thread.joinable()) thread.join();
        }
        // What the attempt ended with, for a failed assertion's message.
        std::string outcome() const {
            // Three layers are opened in turn: no result yet, a Result with an error, and a
            // PairResult, which may itself describe a refusal.
            if (!result) return "no result";
            return *result ? pair_result_json(**result).dump() : result->error().text();
        }
    };
    // The thread keeps a plain pointer to Running, so the object lives on the heap, where handing
    // the unique_ptr to the caller does not move it. The thread also uses the fixture, so the
    // returned object must be gone before the fixture is.
    std::unique_ptr<Running> start_pairing(bool force = false) {
        auto running = std::make_unique<Running>();
        running->thread = std::thread([this, force, r = running.get()] {
            r->result.emplace(pair(force));
            r->finished = true;
        });
        return running;
    }

    // The requests to the other computer with this method and path since the test began.
    json requests(const std::string& method, const std::string& path) {
        json out = json::array();
        // rfind(path, 0) can match only at position 0, which makes this a prefix test:
        // "/v1/stream/clients/" finds "/v1/stream/clients/abc-1?name=...". Only requests logged as
        // "dial" count.
        for (auto& r : zvd.log("request", since))
            if (r["via"] == "dial" && r["method"] == method && r["target"].get<std::string>().rfind(path, 0) == 0)
                out.push_back(r);
        return out;
    }
    // Looks every 20 ms, up to 3000 times, so it gives up after about a minute by throwing, which
    // fails the test. `count` is a minimum over the whole time since `since`: to wait for a second
    // request, ask for 2.
    json wait_for_requests(const std::string& method, const std::string& path, std::size_t count = 1) {
        for (int i = 0; i < 3000; ++i) {
            auto found = requests(method, path);
            if (found.size() >= count) return found;
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("no " + method + " " + path + " arrived");
    }
    // Returns the latest run of this verb, with the same limit of about a minute. A run that was
    // logged before the call satisfies it at once.
    json wait_for_viewer_run(const std::string& verb) {
        for (int i = 0; i < 3000; ++i) {
            auto runs = viewer_runs(verb);
            if (!runs.empty()) return runs.back();
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("the viewer never ran " + verb);
    }
    // Looks for a log entry of this verb that carries an exit. A viewer that was killed part way
    // is expected to leave none.
    bool viewer_ended(const std::string& verb) {
        for (const auto& e : viewer_log())
            if (e.value("verb", "") == verb && e.contains("exit")) return true;
        return false;
    }
    // The daemon's log holds request bodies in base64, so the JSON has to be decoded before it is
    // parsed.
    static json body_of(const json& request) {
        return json::parse(base64_decode(request["body_b64"].get<std::string>()).value());
    }
};

TEST_F(DirectPairing, HandsOnePinToBothSidesAndChecksTheOutcome) {
    // With "hold" the host leaves the pairing unanswered until the "stream_release" below, which
    // gives the test a fixed point at which both sides are waiting.
    zvd.set_scenario(scenario({{"hold", true}}));
    auto running = start_pairing();
    const auto post = wait_for_requests("POST", "/v1/stream/pair").at(0);
    // Both the POST and the viewer's run are awaited before `finished` is read. Otherwise the
    // check could pass merely because the attempt had not got that far.
    const auto pair_run = wait_for_viewer_run("pair");
    ASSERT_FALSE(running->finished) << "the pairing must wait for the owner's approval";
    zvd.control({{"op", "stream_release"}});
    running->thread.join();
    ASSERT_TRUE(running->result && *running->result) << running->outcome();
    EXPECT_EQ(
        pair_result_json(**running->result).dump(),
        R"({"ok":true,"error":null,"message":null,"already_paired":false,"removed":null,"name":"standin-viewer"})");

    // The same PIN and attempt id went to the other computer and, on standard input only, to the viewer.
    std::vector<std::string> stdin_lines;
    // A run leaves several log entries, and only one with "stdin" has the lines. The first line is
    // the PIN, the second the attempt id.
    for (const auto& e : viewer_log())
        if (e.value("verb", "") == "pair" && e.contains("stdin"))
            stdin_lines = e["stdin"].get<std::vector<std::string>>();
    ASSERT_EQ(stdin_lines.size(), 2u);
    const json body = body_of(post);
    EXPECT_EQ(body["pin"], stdin_lines[0]);
    EXPECT_EQ(body["client_id"], stdin_lines[1]);
    EXPECT_EQ(body["name"], "standin-viewer");
    // The "-" after --pin and after --attempt-id stands where the values would be, so neither
    // appears among the process's arguments.
    EXPECT_EQ(pair_run["argv"], json({"pair", "--host", home_ip, "--pin", "-", "--wait", "195", "--config-dir",
                                      config_dir().string(), "--name", "standin-viewer", "--attempt-id", "-"}));
    for (const auto& e : viewer_log())
        if (e.contains("join_code")) {
            EXPECT_FALSE(e["join_code"].get<bool>()) << e;
        }

    // Every step in order: identity, status, pair, status again; the stream port was waited for.
    std::vector<std::string> verbs;
    // Only entries with "argv" mark the start of a run; counting the stdin or exit entries too
    // would list a verb more than once.
    for (const auto& e : viewer_log())
        if (e.contains("argv")) verbs.push_back(e["verb"]);
    EXPECT_EQ(verbs, (std::vector<std::string>{"identity", "status", "pair", "status"}));
    EXPECT_FALSE(zvd.log("stream_connect", since).empty());
    EXPECT_EQ(requests("GET", "/v1/stream/status").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(config_dir() / "hosts" / (std::string(home_ip) + ".pem")));
    EXPECT_FALSE(attempt_registered("pair:office-mac"));
}

TEST_F(DirectPairing, AnExistingPairingIsKeptUnlessForced) {
    // These two files, the client's own certificate and the one pinned for this host, are what
    // make the computer look paired already.
    write_config("client.pem");
    write_config(std::string("hosts/") + home_ip + ".pem");
    auto kept = pair();
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(
        pair_result_json(*kept).dump(),
        R"({"ok":true,"error":null,"message":null,"already_paired":true,"removed":null,"name":"standin-viewer"})");
    EXPECT_TRUE(requests("POST", "/v1/stream/pair").empty());
    EXPECT_TRUE(viewer_runs("pair").empty());

    auto forced = pair(true);
    ASSERT_TRUE(forced) << forced.error().text();
    EXPECT_EQ(forced->already_paired, false);
    // The count runs from the start of the test. The unforced attempt was just shown to have sent
    // nothing, so this one request belongs to the forced attempt.
    EXPECT_EQ(requests("POST", "/v1/stream/pair").size(), 1u);
    ASSERT_EQ(viewer_runs("pair").size(), 1u);
    EXPECT_EQ(viewer_runs("pair")[0]["argv"].back(), "--force");
}

TEST_F(DirectPairing, NothingIsSentToAStreamServiceOnAnotherAddress) {
    zvd.set_scenario(scenario({{"bind_address", "192.168.77.99"}}));
    auto r = pair();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->error, "failed");
    EXPECT_EQ(r->message, "That computer's screen sharing is not on its home-network address, so nothing was sent.");
    // Not even the identity run took place: the address is compared before the viewer is started
    // for anything.
    EXPECT_TRUE(viewer_log().empty());
    EXPECT_TRUE(requests("POST", "/v1/stream/pair").empty());
}

TEST_F(DirectPairing, AViewerThatFailsDropsTheWaitingRequest) {
    zvd.set_scenario(scenario({{"hold", true}}));
    script_viewer({{"pair", {{"outcome", "wrong_pin"}}}});
    // Never released: the answer comes from the viewer's failure alone.
    auto r = pair();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->error, "wrong_pin");
    EXPECT_EQ(r->message, "The other computer got a different pairing code than the viewer. Try again.");
}

TEST_F(DirectPairing, ARefusalFromTheOtherComputerKillsTheViewer) {
    // The refusal's head is held back for 4000 ms, which leaves time for the viewer to be running
    // when the 409 comes.
    const json refusal = {{"via", "dial"},
                          {"method", "POST"},
                          {"path", "/v1/stream/pair"},
                          {"reply",
                           {{"status", 409},
                            {"delay_head_ms", 4000},
                            {"json", {{"error", "pair_busy"}, {"message", "another pairing is running"}}}}}};
    zvd.set_scenario(scenario(json::object(), json::array({refusal})));
    script_viewer({{"pair", {{"outcome", "slow"}}}});
    auto r = pair();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->error, "pair_busy");
    EXPECT_EQ(r->message, "another pairing is running");
    EXPECT_FALSE(viewer_ended("pair"));
    // If no run was logged there is no process id to follow, so the check is made only when there
    // is one.
    if (const auto runs = viewer_runs("pair"); !runs.empty()) {
        EXPECT_TRUE(pairing_test::process_ends_soon(runs[0]["pid"].get<int>()));
    }
}

TEST_F(DirectPairing, CancelEndsTheAttemptAndKillsTheViewer) {
    zvd.set_scenario(scenario({{"hold", true}}));
    script_viewer({{"pair", {{"outcome", "slow"}}}});
    // The event loop's own descriptors must be open before the count is taken, or they would look
    // like ones the attempt left behind.
    pairing_test::open_shared_event_loop();
    const std::size_t descriptors_before = pairing_test::non_socket_descriptors();
    const std::string list_before = descriptor_test::descriptor_listing();
    auto running = start_pairing();
    // Cancelling only after the viewer has started makes sure there is a live process to kill and
    // reap.
    const auto pair_run = wait_for_viewer_run("pair");
    EXPECT_TRUE(stream_pair_cancel(device));
    running->thread.join();
    ASSERT_TRUE(running->result && *running->result) << running->outcome();
    EXPECT_EQ((*running->result)->error, "cancelled");
    EXPECT_EQ((*running->result)->message, "Cancelled.");
    const int viewer = pair_run["pid"].get<int>();
    // Polled for up to five seconds, since the answer may come back before the process has been
    // reaped.
    EXPECT_TRUE(leaf_test::wait_until([&] { return leaf_test::process_gone(viewer); }, std::chrono::seconds(5)))
        << "the viewer is reaped";
    // Its pipes and process handle are closed (a connection the client keeps idle is a socket).
    EXPECT_TRUE(leaf_test::wait_until([&] { return pairing_test::non_socket_descriptors() <= descriptors_before; },
                                      std::chrono::seconds(5)))
        << "before:\n"
        << list_before << "after:\n"
        << descriptor_test::descriptor_listing();
    EXPECT_FALSE(stream_pair_cancel(device)) << "a finished attempt leaves nothing to cancel";
}

TEST_F(DirectPairing, ASecondAttemptReplacesTheFirstAndIsNotCancelledWhenItEnds) {
    zvd.set_scenario(scenario({{"hold", true}}));
    auto first = start_pairing();
    wait_for_requests("POST", "/v1/stream/pair");
    // Forced: the first attempt's viewer may have finished its side already, and the second must
    // still ask the host rather than find this computer paired.
    auto second = start_pairing(true);
    // Nothing has been released yet, so this join returns only because the second attempt, for the
    // same device, ended the first.
    first->thread.join();
    ASSERT_TRUE(first->result && *first->result) << first->outcome();
    EXPECT_EQ((*first->result)->error, "cancelled");

    // The first attempt's POST is still in the log, so the second attempt's arrival makes the
    // count 2.
    wait_for_requests("POST", "/v1/stream/pair", 2);
    // The first attempt has ended by now. If its cleanup had removed or cancelled whatever was
    // registered for the device, the second would be finished here.
    ASSERT_FALSE(second->finished) << second->outcome();
    zvd.control({{"op", "stream_release"}});
    second->thread.join();
    ASSERT_TRUE(second->result && *second->result) << second->outcome();
    EXPECT_TRUE((*second->result)->ok) << pair_result_json(**second->result);
}

// An answer from the other computer that is longer than this computer reads was refused here: the
// pairing says so, and never that the computer could not be reached.
TEST_F(DirectPairing, AnAnswerTooLongToReadIsSaidToBeSo) {
    // 64 << 20 is 67,108,864 bytes, or 64 MiB: eight times the 8 MiB the request reads.
    const json huge = {{"repeat", {{"text", "{}"}, {"size", 64 << 20}}}};
    const std::string too_long =
        "zvd's answer was not read: the answer is longer than 8 MiB, the most this request reads";
    const struct {
        const char* name;
        json rule;
        std::string error, message;
    } cases[] = {
        {"info", {{"via", "dial"}, {"path", "/v1/info"}, {"reply", huge}}, "failed", too_long},
        {"stream status", {{"via", "dial"}, {"path", "/v1/stream/status"}, {"reply", huge}}, "failed", too_long},
        {"pair",
         {{"via", "dial"}, {"method", "POST"}, {"path", "/v1/stream/pair"}, {"reply", huge}},
         "failed",
         too_long},
        // Not reached at all: said as before.
        {"info, asleep",
         {{"via", "dial"}, {"path", "/v1/info"}, {"reply", {{"status", 503}}}},
         "unreachable",
         "ZV could not reach that computer. Check that it is on and running ZV."},
    };
    for (const auto& c : cases) {
        zvd.set_scenario(scenario(json::object(), json::array({c.rule})));
        // Keeps the viewer's pair run from finishing first, so that the other computer's answer
        // decides the outcome.
        script_viewer({{"pair", {{"outcome", "slow"}}}});
        auto r = pair();
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(r->error, c.error) << c.name;
        EXPECT_EQ(r->message, c.message) << c.name;
    }
}

TEST_F(DirectPairing, APairingTheHostDoesNotListFails) {
    // The script answers both status runs. The first "not paired" lets the pairing go ahead; the
    // second, after the pair run has succeeded, turns it into a failure.
    script_viewer({{"status", {{"answer", {{"paired", false}}}}}});
    auto r = pair();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->error, "failed");
    EXPECT_EQ(r->message, "Pairing finished, but that computer does not list this one as paired.");
}

// ----- unpairing --------------------------------------------------------------------------------

TEST_F(DirectPairing, UnpairDeletesTheEntryWithThisName) {
    // The name holds characters that must be escaped in a query: the space becomes %20, "&"
    // becomes %26 and "~" becomes %7E. An "&" left as it is would cut the name short.
    leaf_test::ScopedEnv name("ZV_VIEWER_STANDIN_NAME", "Mac mini & ~co");
    write_config("client.pem");
    write_config(std::string("hosts/") + home_ip + ".pem");
    zvd.set_scenario(scenario({{"clients", json::array({{{"name", "Mac mini & ~co"}, {"uuid", "abc-1"}},
                                                        {{"name", "Other"}, {"uuid", "def-2"}}})}}));
    auto r = unpair();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(pair_result_json(*r).dump(),
              R"({"ok":true,"error":null,"message":null,"already_paired":null,"removed":true,"name":null})");
    const auto deleted = requests("DELETE", "/v1/stream/clients/");
    ASSERT_EQ(deleted.size(), 1u);
    // The id comes from the list entry whose name equals this computer's, "abc-1"; "def-2" stays
    // untouched.
    EXPECT_EQ(deleted[0]["target"], "/v1/stream/clients/abc-1?name=Mac%20mini%20%26%20%7Eco");
    EXPECT_EQ(deleted[0]["answer"]["by"], "default");
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "hosts" / (std::string(home_ip) + ".pem")));
    ASSERT_EQ(viewer_runs("identity").size(), 1u);
    EXPECT_EQ(viewer_runs("identity")[0]["argv"],
              json({"identity", "--no-create", "--config-dir", config_dir().string()}));
}

TEST_F(DirectPairing, UnpairOutcomesByWhatTheOtherComputerLists) {
    struct Case {
        const char* what;
        bool identity;
        json clients;
        json forget;  // the viewer's forget script
        std::string expected;
        // Whether the client list is fetched, a DELETE is sent and the viewer's forget is run.
        // `deletes` is false in every case here, since the test above covers the deletion.
        bool lists, deletes, forgets;
    };
    const std::string ok_not_removed =
        R"({"ok":true,"error":null,"message":null,"already_paired":null,"removed":false,"name":null})";
    // When this computer is not listed, the pinned host is still forgotten and "removed" is false.
    // When the listing is ambiguous or its id is not accepted, unpairing stops before both the
    // DELETE and the forget, so the local pairing stays as it was.
    const Case cases[] = {
        {"no identity: only the pinned host is forgotten", false,
         json::array({{{"name", "standin-viewer"}, {"uuid", "a"}}}), json::object(), ok_not_removed, false, false,
         true},
        {"not listed", true, json::array({{{"name", "someone"}, {"uuid", "a"}}}), json::object(), ok_not_removed, true,
         false, true},
        {"listed twice", true,
         json::array({{{"name", "standin-viewer"}, {"uuid", "a"}}, {{"name", "standin-viewer"}, {"uuid", "b"}}}),
         json::object(),
         R"({"ok":false,"error":"conflict","message":"That computer lists 2 paired devices with this computer's name. )"
         R"(Remove the right one from its own screen.","already_paired":null,"removed":null,"name":null})",
         true, false, false},
        {"an id with an underscore", true, json::array({{{"name", "standin-viewer"}, {"uuid", "a_b"}}}), json::object(),
         R"({"ok":false,"error":"failed","message":"That computer listed this one with an id RI Vidovo does not )"
         R"(understand.","already_paired":null,"removed":null,"name":null})",
         true, false, false},
        {"an id of 65 characters", true, json::array({{{"name", "standin-viewer"}, {"uuid", std::string(65, 'a')}}}),
         json::object(),
         R"({"ok":false,"error":"failed","message":"That computer listed this one with an id RI Vidovo does not )"
         R"(understand.","already_paired":null,"removed":null,"name":null})",
         true, false, false},
        {"the viewer cannot forget",
         true,
         json::array(),
         {{"exit", 1}, {"answer", {{"message", "read-only folder"}}}},
         R"({"ok":false,"error":"failed","message":"Cannot forget the pinned host certificate: read-only folder",)"
         R"("already_paired":null,"removed":null,"name":null})",
         true,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so each starts by clearing the config folder, the viewer's
        // log and the daemon's log. Without that, the checks on what was run or requested would
        // also see the cases before it.
        std::filesystem::remove_all(config_dir());
        if (c.identity) write_config("client.pem");
        std::filesystem::remove(tmp.path() / "viewer.log");
        script_viewer({{"forget", c.forget}});
        zvd.set_scenario(scenario({{"clients", c.clients}}));
        // Taken after the scenario is set and just before unpair(), so requests() sees this case
        // alone.
        since = zvd.clear();
        auto r = unpair();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(pair_result_json(*r).dump(), c.expected);
        EXPECT_EQ(!requests("GET", "/v1/stream/clients").empty(), c.lists);
        EXPECT_EQ(!requests("DELETE", "/v1/stream/clients/").empty(), c.deletes);
        EXPECT_EQ(!viewer_runs("forget").empty(), c.forgets);
    }
}

}  // namespace
}  // namespace vidovo
