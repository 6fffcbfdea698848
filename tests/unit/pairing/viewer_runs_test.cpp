// The one-shot runs of the viewer and of the `zv` tool, against the stand-ins: the pairing check,
// the pairing status, and pairing and unpairing of a tailnet address through the `zv` tool.
#include "pairing/viewer_runs.hpp"

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "pairing/attempts.hpp"
#include "pairing/pairing.hpp"
#include "support/fakes.hpp"
#include "support/pairing_support.hpp"

namespace vidovo {
namespace {

using client_test::run_on_pool;
using namespace std::chrono_literals;
using nlohmann::json;
using pairing_test::PairingWorld;

// Lies in the range tailnets use for their IPv4 addresses, so it passes the address check that
// refuses the private addresses in the tests below.
constexpr const char* tailnet_host = "100.101.102.103";

class ViewerRuns : public ::testing::Test, protected PairingWorld {
protected:
    // A copy for each test, so a test can shorten one limit without touching the others.
    Timings timings = pairing_test::quick_timings();
};

// ----- the runner -------------------------------------------------------------------------------

TEST_F(ViewerRuns, RunnerReadsTheAnswerWhateverTheExitCode) {
    // The runner hands back any readable object on standard output together with the exit code,
    // and leaves it to its callers to judge the code. It fails when there is no such object or the
    // time is up.
    const auto dir = config_dir().string();
    std::vector<std::string> args{"status", "--host", tailnet_host, "--config-dir", dir};
    script_viewer({{"status", {{"stdout", {"connecting..."}}, {"exit", 1}}}});
    auto reply = run_on_pool(run_viewer(viewer_path(), args, leaf_test::hang_limit));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->code, 1);
    // The viewer puts the host it was given into its answer, which shows that the arguments
    // arrived. The line "connecting..." before the answer was skipped.
    EXPECT_EQ(reply->object["detail"], std::string("stand-in host ") + tailnet_host);

    // A valid object on standard error does not count as an answer.
    script_viewer({{"status", {{"silent", true}, {"stderr", "{\"reachable\":true}"}}}});
    reply = run_on_pool(run_viewer(viewer_path(), args, leaf_test::hang_limit));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "failed: the stream viewer printed nothing readable");

    // An answer nested deeper than the one reader of outside input reads.
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "{\"reachable\":";
    script_viewer({{"status", {{"raw", deep + "true" + std::string(5000, '}')}}}});
    reply = run_on_pool(run_viewer(viewer_path(), args, leaf_test::hang_limit));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "failed: the stream viewer's answer is nested more than 127 levels deep");

    // The answer was printed before the signal, so the run still succeeds; the missing code is the
    // one trace of how the viewer ended.
    script_viewer({{"status", {{"signal", "TERM"}}}});
    reply = run_on_pool(run_viewer(viewer_path(), args, leaf_test::hang_limit));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_FALSE(reply->code.has_value()) << "a signal leaves no exit code";
}

TEST_F(ViewerRuns, RunnerKillsAViewerThatOutlivesItsLimit) {
    const auto hung = hang_viewer();
    std::optional<Result<ViewerReply>> reply;
    std::chrono::steady_clock::duration took{};
    // The body can be repeated with another limit: it forgets the earlier pid and replaces the
    // earlier reply. It returns true once the viewer wrote its pid, since a limit that strikes
    // before the viewer is up would not show that a running one gets killed.
    const auto started = leaf_test::limit_once_started(500ms, [&](std::chrono::milliseconds limit) {
        forget_hung_pid();
        const auto start = std::chrono::steady_clock::now();
        reply.emplace(run_on_pool(run_viewer(hung, {"status"}, limit)));
        took = std::chrono::steady_clock::now() - start;
        return hung_pid() != 0;
    });
    ASSERT_TRUE(started) << "the viewer never wrote its pid";
    // The margin on top of the limit allows for a slow machine, yet a run that waited for the
    // hanging viewer would exceed it.
    EXPECT_LT(took, *started + leaf_test::hang_limit) << "the run ended only when the viewer did";
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().text(), "timeout: the stream viewer did not answer in time");
    EXPECT_TRUE(pairing_test::process_ends_soon(hung_pid()));
}

// ----- stream_is_paired ---------------------------------------------------------------------------

TEST_F(ViewerRuns, IsPairedNeedsBothCertificatesBeforeAskingTheViewer) {
    const std::string host_pem = std::string("hosts/") + tailnet_host + ".pem";
    auto check = [&] { return run_on_pool(stream_is_paired(timings, tailnet_host, std::nullopt)); };

    // A missing certificate is an ordinary "not paired", so the call succeeds with false instead
    // of returning an error.
    auto fresh = check();
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_FALSE(*fresh);
    write_config(host_pem);
    EXPECT_FALSE(*check());
    EXPECT_TRUE(viewer_log().empty()) << "the viewer must not start while a certificate is missing";

    // With the host's certificate already written, this completes the pair and the next check is
    // the first to start the viewer.
    write_config("client.pem");
    EXPECT_TRUE(*check());
    const auto runs = viewer_runs("list-apps");
    // One run after three checks: the two without a full set of certificates started nothing.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json({"--host", tailnet_host, "--config-dir", config_dir().string(), "--list-apps"}));
    EXPECT_FALSE(runs[0]["join_code"].get<bool>());

    // Both files are still there, so the viewer's exit code alone turns the answer to false.
    script_viewer({{"list-apps", {{"exit", 1}}}});
    EXPECT_FALSE(*check());
}

// Here a timeout means "not paired" and not an error, unlike the pairing status, which passes the
// timeout on.
TEST_F(ViewerRuns, IsPairedGivesUpOnAHangingViewerAndKillsIt) {
    write_config(std::string("hosts/") + tailnet_host + ".pem");
    write_config("client.pem");
    hang_viewer();
    std::optional<Result<bool>> paired;
    const auto started = leaf_test::limit_once_started(500ms, [&](std::chrono::milliseconds limit) {
        forget_hung_pid();
        // stream_is_paired takes its limit from the timings, so each try has to set it there
        // before the call.
        timings.pairing.is_paired_limit = limit;
        paired.emplace(run_on_pool(stream_is_paired(timings, tailnet_host, std::nullopt)));
        return hung_pid() != 0;
    });
    ASSERT_TRUE(started) << "the viewer never wrote its pid";
    ASSERT_TRUE(*paired) << paired->error().text();
    // The first star opens the optional, the second the Result; the assertion above makes sure
    // that there is a value.
    EXPECT_FALSE(**paired);
    EXPECT_TRUE(pairing_test::process_ends_soon(hung_pid()));
}

TEST_F(ViewerRuns, IsPairedTargetsAndFileNames) {
    // An IPv6 tailnet address names its certificate file with its colons.
    write_config("hosts/fd7a:115c:a1e0::1.pem");
    write_config("client.pem");
    auto v6 = run_on_pool(stream_is_paired(timings, "fd7a:115c:a1e0::1", std::nullopt));
    ASSERT_TRUE(v6) << v6.error().text();
    EXPECT_TRUE(*v6);

    auto refused = run_on_pool(stream_is_paired(timings, "192.168.1.9", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "bad_request: 192.168.1.9 is not a tailnet address");

    // Both certificates for this address exist, so the check gets past them and the missing viewer
    // is what it reports.
    set_resource_dir(std::nullopt);
    auto missing = run_on_pool(stream_is_paired(timings, "fd7a:115c:a1e0::1", std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "not_installed: The stream viewer is not part of this build yet.");
}

// ----- stream_pair_status -----------------------------------------------------------------------

TEST_F(ViewerRuns, PairStatusCombinesIdentityAndHost) {
    // The scripted fields are longer than the page gets: the fingerprint is cut from 20 characters
    // to 12 and the detail from 300 to 200, while the 80 characters of the name pass whole.
    write_config("client.pem");
    write_config(std::string("hosts/") + tailnet_host + ".pem");
    script_viewer(
        {{"identity", {{"answer", {{"fingerprint", "0123456789abcdefghij"}, {"name", std::string(80, 'n')}}}}},
         {"status", {{"answer", {{"detail", std::string(300, 'd')}}}}}});
    auto status = run_on_pool(stream_pair_status(timings, tailnet_host, std::nullopt));
    ASSERT_TRUE(status) << status.error().text();
    // Comparing the dumped texts fixes the order of the fields too.
    EXPECT_EQ(status->dump(), nlohmann::ordered_json({{"identity", true},
                                                      {"name", std::string(80, 'n')},
                                                      {"fingerprint", "0123456789ab"},
                                                      {"reachable", true},
                                                      {"paired", true},
                                                      {"detail", std::string(200, 'd')}})
                                  .dump());
    ASSERT_EQ(viewer_runs("identity").size(), 1u);
    // The --no-create option lets the question be asked without making an identity as a side
    // effect.
    EXPECT_EQ(viewer_runs("identity")[0]["argv"],
              json({"identity", "--no-create", "--config-dir", config_dir().string()}));
}

// Without an identity the host is not asked, so reachable and paired are false and the detail is
// null. The name is still passed on.
TEST_F(ViewerRuns, PairStatusWithoutAnIdentityAsksNoHost) {
    // `exists` must be the JSON value true; the text "true" is not.
    script_viewer({{"identity", {{"answer", {{"exists", "true"}}}}}});
    auto status = run_on_pool(stream_pair_status(timings, tailnet_host, std::nullopt));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->dump(), R"({"identity":false,"name":"standin-viewer","fingerprint":null,)"
                              R"("reachable":false,"paired":false,"detail":null})");
    EXPECT_TRUE(viewer_runs("status").empty());
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "client.pem")) << "the status must never create an identity";
}

TEST_F(ViewerRuns, PairStatusFailsWhenTheHostQuestionTimesOut) {
    timings.pairing.host_status = 2s;
    write_config("client.pem");
    // Only the question to the host hangs; the one about the identity is answered, so the timeout
    // comes from the second step.
    script_viewer({{"status", {{"hang", true}}}});
    auto status = run_on_pool(stream_pair_status(timings, tailnet_host, std::nullopt));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "timeout: the stream viewer did not answer in time");
}

// ----- pairing and unpairing of a tailnet address through the `zv` tool ----------------------------

class ZvPairing : public ViewerRuns {
protected:
    // Every pairing made here carries the connect id "office-1" beside the tailnet address, so
    // each test also covers the choice of the tool over the connect id.
    Result<PairResult> pair(bool force = false, std::string device = "office-mac") {
        return run_on_pool(stream_pair(timings, PairRequest{std::move(device), tailnet_host, force, "office-1"}));
    }
    // Replacing the optional destroys the earlier setting before the new one is made, so a test
    // can change the scenario several times.
    void script_zv(const std::string& how) { zv_scenario.emplace("ZV_STANDIN_STREAM", how); }
    std::optional<leaf_test::ScopedEnv> zv_scenario;
};

TEST_F(ZvPairing, RunsTheToolWithTheViewerAndWithoutTheJoinCode) {
    // A tailnet address takes the tool's way even with a connect id.
    auto paired = pair(true);
    ASSERT_TRUE(paired) << paired.error().text();
    EXPECT_EQ(
        pair_result_json(*paired).dump(),
        R"({"ok":true,"error":null,"message":null,"already_paired":false,"removed":null,"name":"zv-standin-mac"})");
    const auto log = zv_log();
    // The tabs separate the arguments in the log, so a match proves their order and that none was
    // split or added in between.
    EXPECT_NE(
        log.find("args\tstream\tpair\toffice-mac\t--config-dir\t" + config_dir().string() + "\t--json\t--force\n"),
        std::string::npos)
        << log;
    // The tool is started without the join code in its environment, but is told where the viewer
    // is, since it runs the viewer itself.
    EXPECT_NE(log.find("join_code unset"), std::string::npos) << log;
    EXPECT_NE(log.find("stream_view " + viewer_path().string()), std::string::npos) << log;
    EXPECT_TRUE(viewer_log().empty()) << "the tool pairs; the application runs no viewer itself";

    // The request has force set, yet the expected line below ends right after --json: unpairing
    // does not pass --force on.
    auto unpaired = run_on_pool(stream_unpair(timings, PairRequest{"office-mac", tailnet_host, true, std::nullopt}));
    ASSERT_TRUE(unpaired) << unpaired.error().text();
    EXPECT_EQ(unpaired->removed, true);
    EXPECT_NE(zv_log().find("args\tstream\tunpair\toffice-mac\t--config-dir\t" + config_dir().string() + "\t--json\n"),
              std::string::npos)
        << zv_log();
    // Both runs took their entries out of the registry when they ended, so a later cancel has
    // nothing to reach.
    EXPECT_FALSE(attempt_registered("pair:office-mac"));
    EXPECT_FALSE(attempt_registered("unpair:office-mac"));
}

// A refusal by the tool is still a result, with ok false; the call returns an error when the run
// itself fails, as the next test shows. A tool that says nothing counts as a success with unknown
// details, and text on standard error becomes the message.
TEST_F(ZvPairing, ReadsWhatTheToolSays) {
    struct Case {
        const char* how;
        const char* expected;
    };
    const Case cases[] = {
        {"fail",
         R"({"ok":false,"error":"unreachable","message":"the stream host did not answer","already_paired":null,)"
         R"("removed":null,"name":null})"},
        {"silent", R"({"ok":true,"error":null,"message":null,"already_paired":null,"removed":null,"name":null})"},
        {"stderr",
         R"({"ok":false,"error":"failed","message":"zv: the stream host refused the pairing","already_paired":null,)"
         R"("removed":null,"name":null})"},
    };
    for (const auto& c : cases) {
        script_zv(c.how);
        auto r = pair();
        ASSERT_TRUE(r) << c.how << ": " << r.error().text();
        EXPECT_EQ(pair_result_json(*r).dump(), c.expected) << c.how;
    }
    script_zv("long");
    auto r = pair();
    ASSERT_TRUE(r);
    // The tool's message is held to the same 400 characters as the messages made in the
    // application.
    EXPECT_EQ(r->message, std::string(400, 'm'));
}

TEST_F(ZvPairing, ErrorsBeforeAndAroundTheTool) {
    // The limit also appears in the error text, so the two have to change together.
    timings.pairing.zv_limit = 1s;
    script_zv("hang");
    auto hung = pair();
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().text(), "timeout: the pairing did not finish in 1 s");

    // A name that starts with a dash could be read as an option by the tool, so it is refused
    // before the tool is run. The scenario still says "hang", and a run would end in the timeout
    // text instead.
    auto bad = pair(false, "-rf");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "bad_request: that is not a machine name");

    std::filesystem::remove(tmp.path() / "home/.local/bin/zv");
    auto missing = pair();
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().text(),
        "not_found: the zv command line tool is not bundled with this build and is not installed on this machine.");
}

TEST_F(ZvPairing, CancelKillsTheToolAndOnlyThatAttemptEnds) {
    script_zv("hang");
    std::optional<Result<PairResult>> result;
    // pair() blocks until the attempt ends, so it needs a thread of its own while the test
    // cancels. The result is read after join(), which makes it visible here without a lock.
    std::thread running([&] { result.emplace(pair()); });
    // The tool has then logged its pid, which is looked at below.
    ASSERT_TRUE(leaf_test::wait_until([&] {
        // The registration is needed for the cancel to find the attempt; the later log line shows
        // that the tool is really running.
        return attempt_registered("pair:office-mac") && zv_log().find("stream_view") != std::string::npos;
    })) << zv_log();
    EXPECT_TRUE(stream_pair_cancel("office-mac"));
    running.join();
    ASSERT_TRUE(result && *result);
    // A cancel ends as a result with the kind "cancelled", unlike the time limit, which ends as an
    // error.
    EXPECT_EQ((*result)->error, "cancelled");
    EXPECT_EQ((*result)->message, "Cancelled.");
    const auto log = zv_log();
    // The pid stands on the first line after four characters. With the line feed at index 8, this
    // reads the four digits at indexes 4 to 7.
    const auto pid = std::stoi(log.substr(4, log.find('\n') - 4));
    EXPECT_TRUE(pairing_test::process_ends_soon(pid));
}

// The tool runs the viewer's `pair --wait` as a child of its own; a cancel (or the run's limit) must
// end that child too (it would otherwise go on waiting for the host for minutes), reap the tool, and
// leave none of the run's descriptors open.
TEST_F(ZvPairing, CancelAndTheLimitEndWhatTheToolStartedAndLeaveNoDescriptor) {
    script_zv("hang-child");
    // Opened before the count, so that descriptors the shared loop keeps open are part of the
    // baseline and not taken for a leak of the run.
    pairing_test::open_shared_event_loop();
    const std::size_t descriptors_before = pairing_test::non_socket_descriptors();
    const std::string list_before = descriptor_test::descriptor_listing();
    std::optional<Result<PairResult>> result;
    std::thread running([&] { result.emplace(pair()); });
    const auto logged = [this](const std::string& key) -> std::optional<int> {
        const auto log = zv_log();
        // Searches from the end, so the newest entry wins. The match starts at the line feed,
        // hence the 2 added below: for "child" the number begins 7 characters on, past the line
        // feed, the word and the blank.
        const auto at = log.rfind("\n" + key + " ");
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(log.substr(at + key.size() + 2));
    };
    ASSERT_TRUE(leaf_test::wait_until([&] {
        return logged("child").has_value() && attempt_registered("pair:office-mac");
    })) << zv_log();
    // Without a length, because stoi stops at the line feed after the pid.
    const int tool = std::stoi(zv_log().substr(4));
    const int child = *logged("child");
    EXPECT_TRUE(stream_pair_cancel("office-mac"));
    running.join();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->error, "cancelled");
    // The tool is reaped (not even a zombie of ours is left); what it started is ended.
    EXPECT_TRUE(leaf_test::wait_until([&] { return leaf_test::process_gone(tool); })) << "the tool " << tool;
    EXPECT_TRUE(pairing_test::process_ends_soon(child)) << "the tool's child " << child;
    // Polled, since descriptors may close shortly after the result is there, and compared with "at
    // most", since others may have closed meanwhile.
    EXPECT_TRUE(leaf_test::wait_until([&] { return pairing_test::non_socket_descriptors() <= descriptors_before; }))
        << "before:\n"
        << list_before << "after:\n"
        << descriptor_test::descriptor_listing();
    // Should the check above fail, the child is killed here so that the failed test leaves no
    // process behind.
    if (!pairing_test::process_ends_soon(child)) ::kill(child, SIGKILL);

    // The same at the run's time limit, once the tool got as far as starting its child before it.
    std::optional<Result<PairResult>> timed_out;
    const auto limit = leaf_test::limit_once_started(1s, [&](std::chrono::milliseconds limit) {
        // Removes the pids of the run before; otherwise logged("child") would find the old child
        // and report a start that did not happen.
        std::filesystem::remove(tmp.path() / "zv.log");
        // The limit holds whole seconds and the cast drops the rest, so 1500 ms would become 1 s.
        // The division in the expected text below rounds the same way.
        timings.pairing.zv_limit = std::chrono::duration_cast<std::chrono::seconds>(limit);
        timed_out.emplace(pair());
        return logged("child").has_value();
    });
    ASSERT_TRUE(limit) << "the tool never started its child: " << zv_log();
    ASSERT_FALSE(*timed_out);
    EXPECT_EQ(timed_out->error().text(),
              "timeout: the pairing did not finish in " + std::to_string(*limit / 1s) + " s");
    EXPECT_TRUE(pairing_test::process_ends_soon(*logged("child"))) << "the tool's child at the limit";
    if (!pairing_test::process_ends_soon(*logged("child"))) ::kill(*logged("child"), SIGKILL);
}

// ----- through the command table ------------------------------------------------------------------

TEST_F(ViewerRuns, CommandsReadTheirArgumentsAsThePageSendsThem) {
    Core core{CoreOptions{{"ri-vidovo"}, 2}};
    core.state.timings = timings;
    // Sends a command through the same handler the page uses and waits for its answer, so the
    // checks below can read the value or the error at once.
    auto call = [&](const char* name, json args) {
        auto c = std::make_shared<testing::Call>(name, std::move(args));
        EXPECT_TRUE(invoke_handler(core, c->invoke));
        EXPECT_TRUE(c->resolver->wait(20s));
        return c;
    };
    // force may be absent or null; any other type is refused before anything runs.
    auto absent = call("stream_pair", {{"device", "office-mac"}, {"ip", tailnet_host}});
    // A call without a value yields a null json here, whose "ok" is null as well: the check then
    // fails with the error text instead of throwing.
    EXPECT_EQ(absent->resolver->value().value_or(json())["ok"], true) << absent->resolver->error().value_or("");
    auto null_force = call("stream_pair", {{"device", "office-mac"}, {"ip", tailnet_host}, {"force", nullptr}});
    EXPECT_EQ(null_force->resolver->value().value_or(json())["ok"], true);
    auto text_force = call("stream_pair", {{"device", "office-mac"}, {"ip", tailnet_host}, {"force", "yes"}});
    EXPECT_EQ(text_force->resolver->error(),
              "invalid args `force` for command `stream_pair`: invalid type: string \"yes\", expected a boolean");

    // The blanks make this no machine name, which gives the value false and not an error.
    auto cancel = call("stream_pair_cancel", {{"device", "no such device"}});
    EXPECT_EQ(cancel->resolver->value(), json(false));
    // No certificates were written in this test, and the tool's pairings above added none, so the
    // answer is false.
    auto paired = call("stream_is_paired", {{"ip", tailnet_host}});
    EXPECT_EQ(paired->resolver->value(), json(false));
    auto status = call("stream_pair_status", {{"ip", "10.0.0.1"}});
    EXPECT_EQ(status->resolver->error(), "bad_request: 10.0.0.1 is not a tailnet address");
}

}  // namespace
}  // namespace vidovo
