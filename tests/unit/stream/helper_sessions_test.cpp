// Voice and clipboard helper sessions played by the stand-in `zv` tool (tests/standins/zv): the
// command lines they run, the limit on running sessions, replacement, what the stream viewer of
// the same computer is told, the exit reports and the ways a session is stopped. The viewer is a
// registered stream entry whose control lines the test reads.
#include "stream/helper_sessions.hpp"

#include <signal.h>

#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "core/registries.hpp"
#include "stream/names.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using namespace std::chrono_literals;

// A stream viewer of `device` as the registry holds it; its control lines are read here.
class Viewer {
public:
    Viewer(std::string device, std::uint32_t pid) : pid_(pid), channel_(channel<std::string>()) {
        StreamProc proc;
        proc.device = std::move(device);
        proc.control = channel_.first;
        proc.pid = pid;
        token_ = stream_procs_insert(std::move(proc));
    }
    ~Viewer() { static_cast<void>(stream_procs_remove(pid_, token_)); }

    // The control lines received so far, parsed.
    std::vector<json> lines() {
        while (auto line = channel_.second.try_pop()) lines_.push_back(json::parse(*line));
        return lines_;
    }
    // Waits (at most leaf_test::hang_limit) for `count` lines.
    std::vector<json> wait(std::size_t count) {
        leaf_test::wait_until([&] { return lines().size() >= count; });
        return lines();
    }

private:
    std::uint32_t pid_;
    std::uint64_t token_ = 0;
    std::pair<Sender<std::string>, Receiver<std::string>> channel_;
    std::vector<json> lines_;
};

json features(const std::string& feature, const std::string& state, const std::string& note = "") {
    return {{"cmd", "set_features"}, {feature, state}, {feature + "_note", note}};
}

HelperSpec clip(std::string device, std::optional<std::string> connect_id = std::nullopt) {
    return HelperSpec{"clip", std::move(device), std::nullopt, std::nullopt, std::move(connect_id)};
}
HelperSpec voice(std::string device, std::optional<std::string> mode = std::nullopt,
                 std::optional<std::string> connect_id = std::nullopt) {
    return HelperSpec{"voice", std::move(device), std::move(mode), std::nullopt, std::move(connect_id)};
}

asio::awaitable<void> settle(Core& core, HelperSpec spec, std::promise<Result<std::uint64_t>>& answer) {
    answer.set_value(co_await start_helper(core, std::move(spec)));
}

class HelperSessions : public ::testing::Test {
protected:
    HelperSessions() {
        fs::create_directories(home.path() / ".local/bin");
        fs::create_symlink(leaf_test::standin_zv(), home.path() / ".local/bin/zv");
        // A stopped session's tool ends itself on SIGINT, in its own time on a loaded machine; a test
        // of one that does not shortens the grace.
        core.state.timings.helper.stop_grace = leaf_test::hang_limit;
        core.link.attach(app);
    }
    ~HelperSessions() override {
        // Nothing may outlive the test: every session still registered is stopped and its end awaited.
        for (auto id : started_)
            if (helper_stop(id)) wait_exit(id);
        core.link.detach();
    }

    static CoreOptions options() {
        CoreOptions o;
        o.args = {"ri-vidovo"};
        o.workers = 3;
        return o;
    }

    // Starts a session and waits for the answer; the stand-in plays `script` (its default when empty).
    Result<std::uint64_t> start(HelperSpec spec, const std::string& script = "") {
        std::optional<ScopedEnv> scripted;
        if (!script.empty()) scripted.emplace("ZV_STANDIN_HELPER", tmp.write("helper.txt", script).string());
        std::promise<Result<std::uint64_t>> answer;
        auto future = answer.get_future();
        core.runtime.spawn(settle(core, std::move(spec), answer));
        auto id = future.get();
        if (id) started_.push_back(*id);
        return id;
    }
    std::uint64_t started(HelperSpec spec, const std::string& script = "") {
        auto id = start(std::move(spec), script);
        if (!id) throw std::runtime_error("the session did not start: " + id.error().text());
        return *id;
    }

    // The payloads of the events named `name`, for session `id` when given.
    std::vector<json> events(const std::string& name, std::optional<std::uint64_t> id = std::nullopt) {
        std::vector<json> found;
        for (const auto& [event, payload] : app.events())
            if (event == name && (!id || payload.at("id") == *id)) found.push_back(payload);
        return found;
    }
    // Waits (at most leaf_test::hang_limit) until `count` events named `name` of session `id` were emitted.
    std::vector<json> wait_events(const std::string& name, std::uint64_t id, std::size_t count) {
        leaf_test::wait_until([&] { return events(name, id).size() >= count; });
        return events(name, id);
    }
    json wait_exit(std::uint64_t id) {
        auto exits = wait_events("helper-exit", id, 1);
        if (exits.empty()) throw std::runtime_error("the session did not end");
        return exits.front();
    }

    std::string log() { return leaf_test::read_file(log_path); }
    // The argument lines of the tool's runs, tab-separated, in order.
    std::vector<std::string> runs() {
        std::vector<std::string> found;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("args\t", 0) == 0) found.push_back(line.substr(5));
        return found;
    }
    std::size_t count_in_log(const std::string& line) {
        std::size_t n = 0;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }

    TempDir home;
    TempDir tmp;
    fs::path log_path = tmp.path() / "zv.log";
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv log_env{"ZV_STANDIN_LOG", log_path.string()};
    ScopedEnv join_code{"ZV_JOIN_CODE", "zvj3.secret-code-must-not-leak"};
    testing::FakeApp app;
    Core core{options()};
    std::vector<std::uint64_t> started_;
};

TEST_F(HelperSessions, RunTheToolWithTheArgumentsOfTheirSpec) {
    struct Case {
        HelperSpec spec;
        std::string args;
    };
    const Case cases[] = {
        {voice("pc-1"), "voice\tpc-1\t--mode\tmic\t--stats-json"},
        {voice("pc-2", "speaker", "abc123"), "voice\tabc123\t--mode\tspeaker\t--stats-json"},
        // A connect id that looks like an option comes last, after "--".
        {voice("pc-3", "duplex", "-abc"), "voice\t--mode\tduplex\t--stats-json\t--\t-abc"},
        {HelperSpec{"clip", "pc-4", "duplex", true, std::nullopt}, "clip-sync\tpc-4\t--no-images"},
        {HelperSpec{"clip", "pc-5", std::nullopt, true, "-x_1"}, "clip-sync\t--no-images\t--\t-x_1"},
        {HelperSpec{"clip", "pc-6", std::nullopt, false, ""}, "clip-sync\tpc-6"},  // empty: no connect id
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const auto id = started(c.spec);
        // The stand-in refuses a malformed command line, so a session that reached its default
        // output ran with a well-formed one.
        EXPECT_EQ(wait_events("helper-line", id, 1).size(), 1u) << c.args;
        expected.push_back(c.args);
    }
    EXPECT_EQ(runs(), expected);
    // The join code never reaches a helper.
    EXPECT_EQ(count_in_log("join_code unset"), std::size(cases));
    EXPECT_EQ(count_in_log("join_code set"), 0u);

    // The page hears of each start, with the kind, device and mode it was asked for.
    const auto starts = events("helper-started");
    ASSERT_EQ(starts.size(), std::size(cases));
    EXPECT_EQ(
        starts[0],
        (json{{"id", started_[0]}, {"kind", "voice"}, {"device", "pc-1"}, {"mode", nullptr}, {"no_images", false}}));
    EXPECT_EQ(
        starts[3],
        (json{{"id", started_[3]}, {"kind", "clip"}, {"device", "pc-4"}, {"mode", "duplex"}, {"no_images", true}}));
    // Ids count up.
    for (std::size_t i = 1; i < started_.size(); ++i) EXPECT_GT(started_[i], started_[i - 1]);
}

TEST_F(HelperSessions, RefusedSpecsStartNothing) {
    Viewer viewer("pc-1", 900001);
    struct Case {
        HelperSpec spec;
        const char* error;
    };
    const Case cases[] = {
        {clip("-pc"), "bad_request: that is not a machine name"},
        {clip(""), "bad_request: that is not a machine name"},
        {clip("pc 1"), "bad_request: that is not a machine name"},
        {clip("pc-1", std::string(65, 'a')), "bad_request: that is not an account computer id"},
        {clip("pc-1", "abc.def"), "bad_request: that is not an account computer id"},
        {HelperSpec{"video", "pc-1", std::nullopt, std::nullopt, std::nullopt}, "bad_request: unknown helper"},
        {HelperSpec{"Clip", "pc-1", std::nullopt, std::nullopt, std::nullopt}, "bad_request: unknown helper"},
        {voice("pc-1", "Mic"), "bad_request: voice mode must be mic, speaker or duplex"},
        {voice("pc-1", ""), "bad_request: voice mode must be mic, speaker or duplex"},
    };
    for (const auto& c : cases) {
        auto id = start(c.spec);
        ASSERT_FALSE(id) << c.error;
        EXPECT_EQ(id.error().text(), c.error);
    }

    // Without the tool anywhere it is looked for.
    const bool installed =
        fs::exists("/usr/local/bin/zv") || fs::exists("/opt/homebrew/bin/zv") || fs::exists("/usr/bin/zv");
    if (!installed) {
        fs::remove(home.path() / ".local/bin/zv");
        auto id = start(clip("pc-1"));
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().text(),
                  "not_found: the zv command line tool is not bundled with this build and is not installed on this "
                  "machine.");
    }
    EXPECT_TRUE(helper_sessions_pids().empty());
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(viewer.lines().empty());
    EXPECT_TRUE(app.events().empty());
}

TEST_F(HelperSessions, AConnectIdIsRememberedForItsDevice) {
    // The default script's line comes after the stand-in logged its arguments.
    auto target_of_last_run = [&] {
        wait_events("helper-line", started_.back(), 1);
        const auto all = runs();
        return all.empty() ? std::string() : all.back().substr(all.back().find('\t') + 1);
    };
    started(clip("desk", "abc123"));
    EXPECT_EQ(target_of_last_run(), "abc123");
    // Without a connect id, the remembered one.
    started(clip("desk"));
    EXPECT_EQ(target_of_last_run(), "abc123");
    // An empty one is none: the machine name, and nothing forgotten.
    started(clip("desk", ""));
    EXPECT_EQ(target_of_last_run(), "desk");
    EXPECT_EQ(remembered_connect_id("desk"), "abc123");
    // An over-long one is refused, and forgets the old one.
    EXPECT_EQ(start(clip("desk", std::string(65, 'a'))).error().text(),
              "bad_request: that is not an account computer id");
    started(clip("desk"));
    EXPECT_EQ(target_of_last_run(), "desk");
    EXPECT_EQ(runs().size(), 4u);
}

TEST_F(HelperSessions, AtMostSixRunEvenWhenStartedAllAtOnce) {
    constexpr int attempts = 12;
    std::vector<std::promise<Result<std::uint64_t>>> answers(attempts);
    for (int i = 0; i < attempts; ++i) {
        HelperSpec spec = clip("pc-" + std::to_string(i));  // named: never a temporary into a coroutine
        core.runtime.spawn(settle(core, std::move(spec), answers[i]));
    }
    int busy = 0;
    for (auto& answer : answers) {
        auto id = answer.get_future().get();
        if (id) {
            started_.push_back(*id);
        } else {
            EXPECT_EQ(id.error().text(), "busy: too many voice or clipboard sessions are already running");
            ++busy;
        }
    }
    EXPECT_EQ(started_.size(), 6u);
    EXPECT_EQ(busy, attempts - 6);
    EXPECT_EQ(helper_sessions_pids().size(), 6u);
    // A refused start never ran the tool.
    for (auto id : started_) wait_events("helper-line", id, 1);
    EXPECT_EQ(runs().size(), 6u);

    // Once one has ended, a start succeeds again; a refused one does not count.
    EXPECT_EQ(start(clip("one-more")).error().kind, "busy");
    ASSERT_TRUE(helper_stop(started_.front()));
    wait_exit(started_.front());
    EXPECT_TRUE(start(clip("one-more")));
}

TEST_F(HelperSessions, ASecondSessionOfTheSameKindReplacesTheFirst) {
    Viewer viewer("desk", 900002);
    const auto first = started(clip("desk"));
    const auto other_kind = started(voice("desk", "speaker"));
    viewer.wait(2);
    const auto second = started(clip("desk"));

    const json end = wait_exit(first);
    EXPECT_EQ(end, (json{{"id", first}, {"code", 0}, {"signal", false}}));  // ended on SIGINT
    wait_events("helper-line", second, 1);
    // The first one's end said nothing: the second had taken its place.
    EXPECT_EQ(viewer.wait(4), (std::vector<json>{features("clipboard", "starting"), features("clipboard", "live"),
                                                 features("clipboard", "starting"), features("clipboard", "live")}));
    EXPECT_EQ(count_in_log("sigint"), 1u);
    EXPECT_TRUE(events("helper-exit", other_kind).empty());
    EXPECT_FALSE(helper_stop(first));
}

TEST_F(HelperSessions, TheViewerFollowsTheConnection) {
    Viewer viewer("desk", 900003);
    Viewer other("desk", 900004);  // a second viewer of the same device is not told
    // All on one output: the two outputs are read apart, so their lines keep no order between them.
    const auto id = started(clip("desk"),
                            "out Connection lost\n"  // before live: nothing
                            "out   * CONNECTED TO desk\n"
                            "out connected to desk\n"  // the same again: nothing
                            "out Connection LOST\n"
                            "out reconnecting\n"
                            "out Clipboard sync: reconnected to desk\n"
                            "long-out 1000\n"
                            "hang\n");
    const auto lines = wait_events("helper-line", id, 7);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], (json{{"id", id}, {"stream", "out"}, {"line", "Connection lost"}}));
    EXPECT_EQ(lines[6], (json{{"id", id}, {"stream", "out"}, {"line", std::string(600, 'x')}}));

    ASSERT_TRUE(helper_stop(id));
    wait_exit(id);
    EXPECT_EQ(viewer.lines(), (std::vector<json>{features("clipboard", "starting"), features("clipboard", "live"),
                                                 features("clipboard", "starting", "Reconnecting"),
                                                 features("clipboard", "live"), features("clipboard", "off")}));
    EXPECT_TRUE(other.lines().empty());
}

TEST_F(HelperSessions, ALineThatIsNotUtf8EndsOnlyItsOwnReader) {
    // (The standard error line comes before the last output line: once its reader has gone, a
    // write to standard output may end the tool by SIGPIPE.)
    const auto id =
        started(clip("desk"), "out before\nout bad \xff\xfe\nsleep 0.2\nerr still read\nout after\nexit 0\n");
    wait_exit(id);
    EXPECT_EQ(events("helper-line", id), (std::vector<json>{{{"id", id}, {"stream", "out"}, {"line", "before"}},
                                                            {{"id", id}, {"stream", "err"}, {"line", "still read"}}}));
}

TEST_F(HelperSessions, AVoiceSessionTellsTheViewerOfItsMicrophoneOnly) {
    Viewer viewer("desk", 900005);
    const auto speaker =
        started(voice("desk", "speaker"), "out voice session with desk\nerr Connection lost\nexit 2\n");
    EXPECT_EQ(wait_exit(speaker).at("code"), 2);
    const auto lines = events("helper-line", speaker);
    ASSERT_EQ(lines.size(), 2u);  // both read before the end was reported
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), json{{"id", speaker}, {"stream", "err"}, {"line", "Connection lost"}}),
        lines.end());
    EXPECT_TRUE(viewer.lines().empty());

    const auto mic = started(voice("desk", "duplex"), "out Voice session with desk\nexit 0\n");
    wait_exit(mic);
    EXPECT_EQ(viewer.lines(),
              (std::vector<json>{features("mic", "starting"), features("mic", "live"), features("mic", "off")}));
}

TEST_F(HelperSessions, TheEndIsReportedToTheViewerAndThePage) {
    struct Case {
        std::string script;
        json viewer;
        json code;
        bool signal;
    };
    const std::string long_message = "Could not reach desk: the computer is offline or asleep, try waking it first";
    const Case cases[] = {
        // The message written last, right before the exit, is the note (cut to 58 characters).
        {"err starting\nerr " + long_message + "\nexit 2\n", features("clipboard", "error", long_message.substr(0, 58)),
         2, false},
        // Still the last line when more output than a pipe holds comes right before it.
        {"err-lines 20000\nerr final words\nexit 2\n", features("clipboard", "error", "final words"), 2, false},
        {"exit 2\n", features("clipboard", "error", "zv stopped"), 2, false},
        {"err something\nerr \nexit 3\n", features("clipboard", "error", "zv stopped"), 3, false},
        {"err-partial no line feed at the end\nexit 4\n", features("clipboard", "error", "no line feed at the end"), 4,
         false},
        {"err a warning\nexit 0\n", features("clipboard", "off"), 0, false},
        // The end is the tool's exit, not the end of its pipes, which a child of its own still holds.
        {"err last words\nleave-child\nexit 2\n", features("clipboard", "error", "last words"), 2, false},
        {"die TERM\n", features("clipboard", "off"), nullptr, true},
    };
    for (const auto& c : cases) {
        Viewer viewer("desk", 900006);
        const auto id = started(clip("desk"), c.script);
        EXPECT_EQ(wait_exit(id), (json{{"id", id}, {"code", c.code}, {"signal", c.signal}})) << c.script;
        EXPECT_EQ(viewer.lines().back(), c.viewer) << c.script;
        EXPECT_EQ(viewer.lines().size(), 2u) << c.script;  // "starting", then the end
        EXPECT_FALSE(helper_stop(id));                     // its end took it out
    }
    std::istringstream logged(log());
    for (std::string word; logged >> word;)
        if (word == "child" && logged >> word) ::kill(std::stoi(word), SIGKILL);
    EXPECT_TRUE(helper_sessions_pids().empty());
}

TEST_F(HelperSessions, StoppingEndsTheChildThroughSigint) {
    Viewer viewer("desk", 900007);
    EXPECT_FALSE(helper_stop(987654321));

    // A helper that exits with 1 on SIGINT was stopped all the same: "off".
    // (Each waits for its first line: by then the stand-in has set up its SIGINT handling.)
    auto id = started(clip("desk"), "on-int exit 1\nout ready\nhang\n");
    wait_events("helper-line", id, 1);
    EXPECT_TRUE(helper_stop(id));
    EXPECT_FALSE(helper_stop(id));
    EXPECT_EQ(wait_exit(id), (json{{"id", id}, {"code", 1}, {"signal", false}}));
    EXPECT_EQ(viewer.lines().back(), features("clipboard", "off"));

    // One that ignores SIGINT is killed once its grace has passed.
    core.state.timings.helper.stop_grace = 300ms;
    id = started(clip("desk"), "on-int ignore\nout ready\nhang\n");
    core.state.timings.helper.stop_grace = leaf_test::hang_limit;
    wait_events("helper-line", id, 1);
    ASSERT_TRUE(helper_stop(id));
    EXPECT_EQ(wait_exit(id), (json{{"id", id}, {"code", nullptr}, {"signal", true}}));
    EXPECT_EQ(viewer.lines().back(), features("clipboard", "off"));
    EXPECT_EQ(count_in_log("sigint"), 2u);

    // stop_device_helpers stops the sessions of that device and kind only.
    const auto a = started(clip("desk"));
    const auto b = started(voice("desk"));
    const auto c = started(clip("laptop"));
    stop_device_helpers("desk", "clip");
    wait_exit(a);
    EXPECT_EQ(helper_sessions_pids().size(), 2u);
    EXPECT_TRUE(helper_stop(b));
    EXPECT_TRUE(helper_stop(c));
}

TEST_F(HelperSessions, TheExitPathReachesRunningSessions) {
    const auto id = started(clip("desk"), "on-int exit 5\nout ready\nhang\n");
    wait_events("helper-line", id, 1);
    signal_children(SIGTERM, SIGINT);
    EXPECT_EQ(wait_exit(id).at("code"), 5);
}

TEST_F(HelperSessions, AToolThatCannotStartLeavesNoSession) {
    Viewer viewer("desk", 900008);
    fs::remove(home.path() / ".local/bin/zv");
    tmp.write("not-a-program", "plain text", fs::perms(0644));
    fs::create_symlink(tmp.path() / "not-a-program", home.path() / ".local/bin/zv");
    // Only when the tool is not installed elsewhere is the stand-in link the one found.
    if (fs::exists("/usr/local/bin/zv") || fs::exists("/usr/bin/zv")) GTEST_SKIP() << "a zv tool is installed";
    for (int i = 0; i < 7; ++i) {  // a failed start gives its place back
        auto id = start(clip("desk"));
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().kind, "spawn");
    }
    EXPECT_TRUE(helper_sessions_pids().empty());
    const auto lines = viewer.lines();
    ASSERT_EQ(lines.size(), 14u);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i], features("clipboard", "starting"));
        EXPECT_EQ(lines[i + 1], features("clipboard", "error", "could not start zv"));
    }
    EXPECT_TRUE(events("helper-started").empty());
}

TEST_F(HelperSessions, NotesAreCutTo58Characters) {
    Viewer viewer("desk", 900009);
    set_features("desk", "voice", "error", std::string(70, 'n'));
    set_features("desk", "clip", "starting", "\u00e9" + std::string(70, 'n'));
    set_features("laptop", "clip", "live", "");  // no viewer: nothing
    EXPECT_EQ(viewer.lines(), (std::vector<json>{features("mic", "error", std::string(58, 'n')),
                                                 features("clipboard", "starting", "\u00e9" + std::string(57, 'n'))}));
}

// The commands as the page calls them.
TEST_F(HelperSessions, TheCommandsStartAndStopSessions) {
    auto call = [&](const char* command, json args) {
        testing::Call c(command, std::move(args));
        EXPECT_TRUE(invoke_handler(core, c.invoke));
        EXPECT_TRUE(c.resolver->wait());
        return c;
    };
    auto started_call = call("helper_start", {{"spec", {{"kind", "voice"}, {"device", "desk"}, {"mode", nullptr}}}});
    ASSERT_TRUE(started_call.resolver->value()) << started_call.resolver->error().value_or("");
    const auto id = started_call.resolver->value()->get<std::uint64_t>();
    started_.push_back(id);
    wait_events("helper-line", id, 1);
    EXPECT_EQ(runs(), std::vector<std::string>{"voice\tdesk\t--mode\tmic\t--stats-json"});

    EXPECT_EQ(call("helper_start", {{"spec", {{"kind", "clip"}, {"device", "-x"}}}}).resolver->error(),
              "bad_request: that is not a machine name");
    EXPECT_EQ(call("helper_start", {{"spec", {{"kind", "clip"}}}}).resolver->error(),
              "invalid args `spec` for command `helper_start`: missing field `device`");

    EXPECT_EQ(call("helper_stop", {{"id", id}}).resolver->value(), json(true));
    EXPECT_EQ(call("helper_stop", {{"id", id}}).resolver->value(), json(false));
    wait_exit(id);
}

}  // namespace
}  // namespace vidovo
