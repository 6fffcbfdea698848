// Stream start, the control socket both ways, stream commands and every way a stream stops,
// against the stand-in viewer.
#include "stream/stream.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/core.hpp"
#include "core/process_state.hpp"
#include "core/registries.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using json = nlohmann::json;
using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using leaf_test::wait_until;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ----- the small rules --------------------------------------------------------------------------

TEST(StreamRules, QualityPresets) {
    auto p = quality_preset("1440p120");
    ASSERT_TRUE(p);
    // The tuple compares width, height, frame rate and bitrate in one go.
    EXPECT_EQ(std::tie(p->width, p->height, p->fps, p->bitrate_kbps), std::make_tuple(2560u, 1440u, 120u, 50000u));
    EXPECT_EQ(quality_preset("1080p60")->bitrate_kbps, 20000u);
    EXPECT_EQ(quality_preset("4k60")->width, 3840u);
    // Names match exactly, capitals included: 1080P60 and 4K60 are as unknown as 720p.
    for (const char* unknown : {"720p", "1080P60", "", "4K60"}) EXPECT_FALSE(quality_preset(unknown)) << unknown;
}

TEST(StreamRules, DisplayIds) {
    // Between them these cover the punctuation an id may hold: space, dash, colon, slash,
    // backslash, underscore and dot. A dash is fine inside an id, only not in front.
    for (const char* ok : {"Display 1", "HDMI-1", "a:b/c\\d_e.f", "0"}) EXPECT_TRUE(is_display_id(ok)) << ok;
    // Each id breaks one rule: empty, a leading dash that the viewer could read as an option,
    // parentheses, 65 characters, and bytes outside ASCII.
    for (std::string bad : {std::string(""), std::string("-1"), std::string("Display 1 (Built-in)"),
                            std::string(65, 'a'), std::string("Bildschirm\xC3\xBC")})
        EXPECT_FALSE(is_display_id(bad)) << bad;
    EXPECT_TRUE(is_display_id(std::string(64, 'a')));
}

TEST(StreamRules, LabelsKeepOnlyPlainCharactersAndNeverReadAsAnOption) {
    struct Case {
        std::string name, label;
    };
    // Bytes outside ASCII are dropped, not replaced, so the two bytes of the u-umlaut vanish and
    // "Bro Mac " keeps its trailing space. Names are cut at 40 characters. Dashes go only from the
    // front and stop at the first other character, which is why "-- -x" becomes " -x". When
    // nothing is left, the device id stands in.
    for (const auto& c : std::vector<Case>{
             {"B\xC3\xBCro Mac \xE2\x9C\x93", "Bro Mac "},
             {"\xC3\xBC\xC3\xA4", "dev-1"},
             {std::string(50, 'x'), std::string(40, 'x')},
             {"--help", "help"},
             {"---", "dev-1"},
             {"-- -x", " -x"},
             {"my_mac.local", "my_mac.local"},
         })
        EXPECT_EQ(stream_label(c.name, "dev-1"), c.label) << c.name;
}

TEST(StreamRules, ControlFolderIsPrivateAndFallsBackToTheTemporaryFolder) {
    TempDir temp, runtime;
    // A relative path, a missing folder and an empty string all count as no runtime folder, so the
    // temporary folder is used in their place.
    for (const char* runtime_dir : {"relative/dir", "/no/such/folder", ""}) {
        auto made = make_control_folder(runtime_dir, temp.path());
        ASSERT_TRUE(made) << made.error().text();
        EXPECT_EQ(made->folder.parent_path(), temp.path()) << runtime_dir;
        fs::remove_all(made->folder);
    }
    auto made = make_control_folder(runtime.path().c_str(), temp.path());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->folder.parent_path(), runtime.path());
    EXPECT_EQ(made->socket, (made->folder / "c.sock").string());
    const auto name = made->folder.filename().string();
    // Five characters of prefix and then 16 lowercase hex digits. The fixture's
    // control_folders_left() finds leftovers by that prefix, so the two must change together.
    EXPECT_EQ(name.size(), 5u + 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(made->folder.c_str(), &st), 0);
    // Only the owner may enter the folder, which keeps other users of the machine away from the
    // socket inside it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder whose socket path would not fit a Unix socket address leaves nothing behind.
    const fs::path deep = temp.mkdir(std::string(90, 'd'));
    // The 90 letters, a slash, the 21-character folder name and "/c.sock" already make 119
    // characters, while a Linux socket address holds 108 bytes with its closing zero. The null
    // runtime folder also takes the fallback path.
    auto long_path = make_control_folder(nullptr, deep);
    ASSERT_FALSE(long_path);
    EXPECT_EQ(long_path.error().text(), "io: the temporary folder's path is too long for a control socket");
    EXPECT_TRUE(fs::is_empty(deep));
}

TEST(StreamRules, ViewerArgumentsInOrder) {
    // The display "default" adds no --display option to the list below, and the name "Mac mini" is
    // used as the label ahead of the device id.
    StreamRequest r{"100.101.102.103", "1080p60", "mac-mini", std::string("Mac mini"), std::string("default"), {}};
    auto args = viewer_stream_args(r, *quality_preset("1080p60"), "/cfg", "/run/zvsv-0/c.sock", std::nullopt, 42);
    EXPECT_EQ(args, (std::vector<std::string>{"--host",
                                              "100.101.102.103",
                                              "--app",
                                              "Desktop",
                                              "--width",
                                              "1920",
                                              "--height",
                                              "1080",
                                              "--fps",
                                              "60",
                                              "--bitrate",
                                              "20000",
                                              "--codec",
                                              "auto",
                                              "--window",
                                              "--config-dir",
                                              "/cfg",
                                              "--control-socket",
                                              "/run/zvsv-0/c.sock",
                                              "--label",
                                              "Mac mini",
                                              "--control-peer-pid",
                                              "42"}));
    // A real display id now has to appear as an option, and without a name the label falls back to
    // the device id.
    r.display = "HDMI-1";
    r.name.reset();
    args = viewer_stream_args(r, *quality_preset("4k60"), "/cfg", "/s", std::string("/app/share"), 7);
    // The share folder goes in front of everything else, so the first two arguments are checked
    // apart from the rest.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2),
              (std::vector<std::string>{"--share-dir", "/app/share"}));
    // Counted from the end, since --display sits between the label and the peer pid, which stays
    // last.
    EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end()),
              (std::vector<std::string>{"--label", "mac-mini", "--display", "HDMI-1", "--control-peer-pid", "7"}));
}

// What the page sends is never forwarded as it stands: a new object is built from the known keys,
// so an unknown key such as x or extra disappears without an error.
TEST(StreamRules, CommandsAreRebuiltAndRangeChecked) {
    struct Case {
        const char* in;
        const char* out;  // the line sent, or the error
    };
    // Wrong values are treated in three ways. Numbers of set_quality are strict: 241, "1920", -1
    // and even 60.0 are refused, while null counts as absent. A codec or switch of the wrong type
    // is left out, but an unknown codec string is refused. Fields of a display fall back to a
    // default: x 2000000 becomes 0, scale_factor 32 becomes 1.0, "yes" becomes false, and the
    // control character in the name is dropped. A bad display id or stream_id still refuses the
    // whole list.
    for (const auto& c : std::vector<Case>{
             {R"({"cmd":"set_quality","width":1920,"height":1080,"fps":60,"bitrate_kbps":20000,"codec":"hevc","x":1})",
              R"({"bitrate_kbps":20000,"cmd":"set_quality","codec":"hevc","fps":60,"height":1080,"width":1920})"},
             {R"({"cmd":"set_quality","fps":241})", "bad_request: fps out of range"},
             {R"({"cmd":"set_quality","width":"1920"})", "bad_request: width out of range"},
             {R"({"cmd":"set_quality","fps":60.0})", "bad_request: fps out of range"},
             {R"({"cmd":"set_quality","bitrate_kbps":-1})", "bad_request: bitrate_kbps out of range"},
             {R"({"cmd":"set_quality","width":null})", R"({"cmd":"set_quality"})"},
             {R"({"cmd":"set_quality","codec":"vp9"})", "bad_request: codec"},
             {R"({"cmd":"set_quality","codec":5})", R"({"cmd":"set_quality"})"},
             {R"({"cmd":"show_menu","visible":"yes"})", R"({"cmd":"show_menu"})"},
             {R"({"cmd":"set_fullscreen","fullscreen":true})", R"({"cmd":"set_fullscreen","fullscreen":true})"},
             {R"({"cmd":"show_stats","enabled":false,"extra":1})", R"({"cmd":"show_stats","enabled":false})"},
             {R"({"cmd":"get_state","x":1})", R"({"cmd":"get_state"})"},
             {R"({"cmd":"set_display"})", R"({"cmd":"set_display","display":""})"},
             {R"({"cmd":"set_display","display":7})", R"({"cmd":"set_display","display":""})"},
             {R"({"cmd":"set_display","display":"HDMI-1"})", R"({"cmd":"set_display","display":"HDMI-1"})"},
             {R"({"cmd":"set_display","display":"-x"})", "bad_request: display"},
             {R"({"cmd":"set_displays","displays":{}})", "bad_request: displays must be a list"},
             {R"({"cmd":"set_displays"})", "bad_request: displays must be a list"},
             {R"({"cmd":"set_displays","displays":[{"id":"a","stream_id":""}]})", "bad_request: stream_id"},
             {R"({"cmd":"set_displays","displays":[{"id":true}]})", "bad_request: display id"},
             {R"({"cmd":"set_displays","displays":[3]})", "bad_request: display id"},
             {R"({"cmd":"set_displays","displays":[{"id":1,"x":2000000,"refresh_hz":59.94,"scale_factor":32,)"
              R"("name":"A\u0007B","primary":"yes"}]})",
              R"({"cmd":"set_displays","displays":[{"h":0,"id":1,"name":"AB","primary":false,"refresh_hz":59.94,)"
              R"("scale_factor":1.0,"stream_id":null,"w":0,"x":0,"y":0}]})"},
             {R"({"cmd":"reboot"})", "bad_request: unknown stream command"},
             {R"({})", "bad_request: unknown stream command"},
             {R"("disconnect")", "bad_request: unknown stream command"},
         }) {
        // One string serves both outcomes: the rebuilt line on success, the error text otherwise.
        // Object keys are sorted by the json type, so the expected lines are in alphabetical
        // order.
        auto rebuilt = rebuild_stream_command(json::parse(c.in));
        EXPECT_EQ(rebuilt ? rebuilt->dump() : rebuilt.error().text(), c.out) << c.in;
    }
    json many = {{"cmd", "set_displays"}, {"displays", json::array()}};
    // Ids 0 to 16 make 17 displays, one over the limit. Erasing index 16 leaves exactly 16, which
    // is still accepted.
    for (int i = 0; i < 17; ++i) many["displays"].push_back({{"id", i}});
    EXPECT_EQ(rebuild_stream_command(many).error().text(), "bad_request: too many displays");
    many["displays"].erase(16);
    EXPECT_TRUE(rebuild_stream_command(many));
}

// ----- against the stand-in viewer --------------------------------------------------------------

// A core whose events are recorded, with the stand-in viewer installed under a private resource
// folder, a private data folder and shortened waits.
class StreamRun : public ::testing::Test {
protected:
    StreamRun()
        : data_env_("XDG_DATA_HOME", data_.path().string()),
          runtime_env_("XDG_RUNTIME_DIR", runtime_.path().string()),
          log_env_("ZV_VIEWER_STANDIN_LOG", (data_.path() / "viewer.log").string()),
          core_(CoreOptions{{"ri-vidovo"}, 2}) {
        fs::create_directories(resources_.path() / "zv-stream");
        fs::create_symlink(leaf_test::standins_dir() / "zv-stream-view",
                           resources_.path() / "zv-stream" / "zv-stream-view");
        // This setting belongs to the whole process, not to core_, so the destructor has to clear
        // it for the tests that follow.
        set_resource_dir(resources_.path().string());
        // The stand-in is a Python program, which a loaded machine took seconds to start: its
        // socket is waited for, and so is its own exit after a stop, until a limit that catches a
        // hang. A test of either limit sets its own.
        auto& t = core_.state.timings.stream;
        t.control_connect_limit = leaf_test::hang_limit;
        t.control_retry = 50ms;
        t.stop_fallback = leaf_test::hang_limit;
        // From here on the core's events are recorded by app_, which is what events() and the
        // waiting helpers read.
        core_.link.attach(app_);
    }
    ~StreamRun() override {
        // Events stop first, so streams ended during the cleanup no longer report to app_.
        core_.link.detach();
        // The list of running streams is shared by the whole process. A test that failed half way
        // may leave one behind, so each is ended and the list has to empty before the folders and
        // variables go.
        for (auto pid : stream_procs_pids()) end_stream(pid);
        wait_until([] { return stream_procs_pids().empty(); });
        set_resource_dir(std::nullopt);
    }

    Result<std::uint32_t> start(const std::string& script, StreamRequest request = {}) {
        ScopedEnv run("ZV_VIEWER_STANDIN_RUN", script);
        // An empty ip means the caller gave no request. A test that wants to vary one field
        // therefore has to fill in the address too.
        if (request.ip.empty()) request = {"100.101.102.103", "1080p60", "mac-mini", {}, {}, {}};
        // co_spawn needs a value it can default-construct for the case where the coroutine throws.
        // The optional provides one without asking that of Result.
        auto wrapped = [](Core& core, StreamRequest r) -> boost::asio::awaitable<std::optional<Result<std::uint32_t>>> {
            co_return co_await stream_start(core, std::move(r));
        };
        // get() blocks the test's thread while the core's own threads run the coroutine, and it
        // rethrows what the coroutine threw.
        return std::move(*boost::asio::co_spawn(core_.runtime.executor(), wrapped(core_, std::move(request)),
                                                boost::asio::use_future)
                              .get());
    }

    // The events named `name`, in order.
    std::vector<json> events(const std::string& name) const {
        std::vector<json> out;
        for (const auto& [event, payload] : app_.events())
            if (event == name) out.push_back(payload);
        return out;
    }
    // Waits for a "stream-event" whose viewer event has `event` == name; answers it.
    std::optional<json> wait_viewer_event(const std::string& name, std::size_t nth = 0) {
        // Each poll rescans the events from the start, so one that arrived before the call is
        // found as well. nth counts from zero among the matching events only:
        // wait_viewer_event("ack", 1) is the second ack. The is_object() test comes first because
        // value() throws on a plain number or a list, and viewers may send those.
        std::optional<json> found;
        wait_until([&] {
            std::size_t seen = 0;
            for (const auto& e : events("stream-event"))
                if (e["event"].is_object() && e["event"].value("event", "") == name && seen++ == nth) found = e;
            return found.has_value();
        });
        return found;
    }
    std::optional<json> wait_ended(std::uint32_t pid) {
        // Matching by pid keeps apart the ends of several streams started in one test.
        std::optional<json> found;
        wait_until([&] {
            for (const auto& e : events("stream-ended"))
                if (e["pid"] == pid) found = e;
            return found.has_value();
        });
        return found;
    }
    std::string log() const { return leaf_test::read_file(data_.path() / "viewer.log"); }
    bool control_folders_left() const {
        for (const auto& entry : fs::directory_iterator(runtime_.path()))
            if (entry.path().filename().string().rfind("zvsv-", 0) == 0) return true;
        return false;
    }

    // The order of these members matters. The folders exist before the variables that name them,
    // and the variables are set before core_ is built. Destruction runs backwards, so core_ goes
    // first, while app_, the environment and the folders are still there.
    TempDir data_, runtime_, resources_;
    ScopedEnv data_env_, runtime_env_, log_env_;
    testing::FakeApp app_;
    Core core_;
};

TEST_F(StreamRun, StartsSteersAndStopsPolitely) {
    // Set in the app's own environment to prove that the viewer does not inherit it; the log is
    // checked for "join_code unset" further down.
    ScopedEnv join("ZV_JOIN_CODE", "secret-join-code");
    auto pid = start(R"(serve; send {"event":"connected","codec":"hevc"}; wait-exit)");
    ASSERT_TRUE(pid) << pid.error().text();
    EXPECT_TRUE(stream_procs_contains(*pid));

    auto connected = wait_viewer_event("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["pid"], *pid);
    EXPECT_EQ((*connected)["device"], "mac-mini");
    EXPECT_EQ((*connected)["event"]["codec"], "hevc");

    // The junk key must not reach the viewer: the log below is searched for the line with cmd and
    // fps alone.
    ASSERT_TRUE(stream_command(*pid, json{{"cmd", "set_quality"}, {"fps", 120}, {"junk", 1}}));
    auto ack = wait_viewer_event("ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["event"]["cmd"], "set_quality");

    // True means the stream was found and asked to stop, not that it has ended. The end comes
    // later, as an event.
    EXPECT_TRUE(stream_stop(core_, *pid));
    auto ended = wait_ended(*pid);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["code"], 0);
    // Nothing was written to the error output, so the message is null, not an empty string.
    EXPECT_EQ((*ended)["message"], nullptr);
    EXPECT_EQ((*ended)["device"], "mac-mini");
    // "stream-exit" comes once, and before "stream-ended".
    std::vector<std::string> order;
    for (const auto& [event, payload] : app_.events())
        if (event == "stream-exit" || event == "stream-ended") order.push_back(event);
    EXPECT_EQ(order, (std::vector<std::string>{"stream-exit", "stream-ended"}));
    // The payload of "stream-exit" is the bare pid, while "stream-ended" carries an object.
    EXPECT_EQ(events("stream-exit").at(0), *pid);

    // Checked without waiting: by the time "stream-ended" is seen, the pid must already be off the
    // list and the control folder deleted. Sending the event before that cleanup would make these
    // two lines fail now and then.
    EXPECT_FALSE(stream_procs_contains(*pid));
    EXPECT_FALSE(control_folders_left());
    const auto text = log();
    EXPECT_NE(text.find(R"(recv {"cmd":"set_quality","fps":120})"), std::string::npos) << text;
    // The polite stop is a line on the control socket, which lets the viewer leave with code 0.
    EXPECT_NE(text.find(R"(recv {"cmd":"disconnect"})"), std::string::npos) << text;
    EXPECT_NE(text.find("join_code unset"), std::string::npos) << text;
    // The peer is the process that runs the core, here the test binary itself.
    EXPECT_NE(text.find("--control-peer-pid\t" + std::to_string(::getpid())), std::string::npos) << text;
    EXPECT_NE(text.find("--config-dir\t" + (data_.path() / "dir.ud.idovez" / "stream-view").string()),
              std::string::npos);

    // After its end the pid is nobody's stream: nothing is signalled, commands are refused.
    EXPECT_FALSE(stream_stop(core_, *pid));
    EXPECT_EQ(stream_command(*pid, json{{"cmd", "get_state"}}).error().text(), "not_found: that stream is not running");
}

TEST_F(StreamRun, ReportsTheExitStatusAndTheLastErrorLineCut) {
    // Only the last line of the error output is reported, and of its 500 characters the first 300.
    auto pid = start("serve; stderr first line; stderr " + std::string(500, 'e') + "; exit 3");
    ASSERT_TRUE(pid);
    auto ended = wait_ended(*pid);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["code"], 3);
    EXPECT_EQ((*ended)["message"], std::string(300, 'e'));

    // This viewer exits without ever opening its socket. Its status, its message and the removal
    // of the folder must not depend on a connection.
    pid = start("stderr error: host unreachable; exit 2");
    ASSERT_TRUE(pid);
    ended = wait_ended(*pid);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["code"], 2);
    EXPECT_EQ((*ended)["message"], "error: host unreachable");
    EXPECT_FALSE(control_folders_left());
}

TEST_F(StreamRun, AViewerThatIgnoresTheDisconnectIsKilledAfterTheFallback) {
    auto pid = start(R"(serve; ignore-term; send {"event":"connected"}; hang)");
    ASSERT_TRUE(pid);
    // The script sends this event after ignore-term, so once it is here the viewer is sure to be
    // ignoring the signal. Stopping earlier could end it the ordinary way.
    ASSERT_TRUE(wait_viewer_event("connected"));
    // Shortened only now, with the stream already running, so the stop has to read the limit when
    // it is called and not when the stream started.
    core_.state.timings.stream.stop_fallback = 400ms;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(stream_stop(core_, *pid));
    auto ended = wait_ended(*pid);
    ASSERT_TRUE(ended);
    // A process killed by a signal has no exit code, hence null.
    EXPECT_EQ((*ended)["code"], nullptr);
    // The lower bound shows that the viewer was given the full fallback before the kill.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
    EXPECT_FALSE(control_folders_left());
}

TEST_F(StreamRun, LinesWaitForALateSocketAndAViewerWithoutOneIsKilledAtOnce) {
    // The socket appears late: lines queued before it did arrive, in order.
    auto pid = start("sleep 0.4; serve; wait-cmd show_stats; wait-exit");
    ASSERT_TRUE(pid);
    // Success here means the line was accepted into the queue; nothing is connected yet.
    ASSERT_TRUE(stream_command(*pid, json{{"cmd", "get_state"}}));
    ASSERT_TRUE(stream_command(*pid, json{{"cmd", "show_stats"}, {"enabled", true}}));
    // Index 1 is the second ack, so both lines have been received before the log is read.
    ASSERT_TRUE(wait_viewer_event("ack", 1));
    const auto text = log();
    EXPECT_LT(text.find(R"(recv {"cmd":"get_state"})"), text.find(R"(recv {"cmd":"show_stats","enabled":true})"));
    EXPECT_TRUE(stream_stop(core_, *pid));
    ASSERT_TRUE(wait_ended(*pid));

    // No socket ever: once the link gave up, commands fail and a stop kills at once.
    core_.state.timings.stream.control_connect_limit = 300ms;
    pid = start("hang");
    ASSERT_TRUE(pid);
    // Commands still succeed while the link is trying to connect, so the loop repeats until the
    // first refusal. Those queued before that are never delivered.
    ASSERT_TRUE(wait_until([&] { return !stream_command(*pid, json{{"cmd", "get_state"}}); }));
    EXPECT_EQ(stream_command(*pid, json{{"cmd", "get_state"}}).error().text(),
              "not_found: the stream's control channel is closed");
    // The pid is still a running stream, so the answer is true even though its control channel is
    // closed. With no way to send a disconnect, the process is killed.
    EXPECT_TRUE(stream_stop(core_, *pid));
    auto ended = wait_ended(*pid);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["code"], nullptr);
}

TEST_F(StreamRun, ViewerLinesArePassedOnAsTheyCame) {
    // 42 and [1,2] are valid JSON and pass although they are not objects. The bare word hello does
    // not parse and is dropped, without ending the link or holding up the lines after it.
    auto pid = start(R"(serve; raw 42; raw hello; raw [1,2]; send {"event":"stats","fps":59}; wait-exit)");
    ASSERT_TRUE(pid);
    ASSERT_TRUE(wait_viewer_event("stats"));
    std::vector<json> values;
    for (const auto& e : events("stream-event")) values.push_back(e["event"]);
    EXPECT_EQ(values, (std::vector<json>{42, json::array({1, 2}), json{{"event", "stats"}, {"fps", 59}}}));
    EXPECT_TRUE(stream_stop(core_, *pid));
    ASSERT_TRUE(wait_ended(*pid));
}

TEST_F(StreamRun, TheViewersTogglesRunClipboardAndVoiceSessionsAndHearHowTheyGo) {
    // The stand-in `zv` where a user's own copy would be; its clipboard session connects at once.
    TempDir home;
    // Set before the start, because the toggles look for the tool under the home folder and must
    // not pick up a real copy.
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv zv_log("ZV_STANDIN_LOG", (data_.path() / "zv.log").string());
    fs::create_directories(home.path() / ".local" / "bin");
    fs::copy_file(leaf_test::standin_zv(), home.path() / ".local" / "bin" / "zv");

    auto pid =
        // Each toggle waits until the one before has been heard back as live (or off).
        start(R"(serve; send {"event":"clipboard_toggled","enabled":true}; )"
              R"(wait-line {"clipboard":"live","clipboard_note":"","cmd":"set_features"}; )"
              R"(send {"event":"clipboard_toggled","enabled":"yes"}; )"
              R"(wait-line {"clipboard":"off","clipboard_note":"","cmd":"set_features"}; )"
              R"(send {"event":"mic_toggled","enabled":true}; )"
              R"(wait-line {"cmd":"set_features","mic":"live","mic_note":""}; )"
              R"(send {"event":"disconnected"}; wait-exit)",
              {"100.101.102.103", "1080p60", "mac-mini", {}, {}, std::string("acct-mac")});
    ASSERT_TRUE(pid) << pid.error().text();
    auto zv_runs = [&] {
        std::vector<std::string> runs;
        std::istringstream in(leaf_test::read_file(data_.path() / "zv.log"));
        // The log holds tab-separated lines of several kinds. "args" and its tab are five
        // characters, so substr(5) leaves just the arguments.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("args\t", 0) == 0) runs.push_back(line.substr(5));
        return runs;
    };
    // The sessions reach the computer the stream was started for, by its account id.
    ASSERT_TRUE(wait_until([&] { return zv_runs().size() == 2; }));
    // Exactly two runs: the toggle with "yes" stopped the clipboard session and started no third
    // one.
    EXPECT_EQ(zv_runs(),
              (std::vector<std::string>{"clip-sync\tacct-mac", "voice\tacct-mac\t--mode\tmic\t--stats-json"}));
    // The viewer hears each feature's state: starting, live once the tool connected, off at the end.
    ASSERT_TRUE(wait_until([&] {
        const auto text = log();
        // Searched in one poll since the last states arrive at their own pace. The "off" for the
        // microphone is the answer to "disconnected", as the script never toggles it off.
        return text.find(R"(recv {"clipboard":"live","clipboard_note":"","cmd":"set_features"})") !=
                   std::string::npos &&
               text.find(R"(recv {"clipboard":"off","clipboard_note":"","cmd":"set_features"})") != std::string::npos &&
               text.find(R"(recv {"cmd":"set_features","mic":"off","mic_note":""})") != std::string::npos;
    })) << log();
    // No wait is needed: "starting" is sent before "live", which has already been seen.
    EXPECT_NE(log().find(R"(recv {"clipboard":"starting","clipboard_note":"","cmd":"set_features"})"),
              std::string::npos);
    // "yes" is not true: the toggle counts as off. Every event reached the page as it came.
    std::size_t toggles = 0;
    // Adds 1 for each match. As in wait_viewer_event, the type is tested before value() is called.
    for (const auto& e : events("stream-event"))
        toggles += e["event"].is_object() && e["event"].value("event", "") == "clipboard_toggled";
    EXPECT_EQ(toggles, 2u);
    EXPECT_EQ(leaf_test::read_file(data_.path() / "zv.log").find("join_code set"), std::string::npos);
    EXPECT_TRUE(stream_stop(core_, *pid));
    ASSERT_TRUE(wait_ended(*pid));
}

TEST_F(StreamRun, RefusalsLeaveNothingBehind) {
    struct Case {
        StreamRequest request;
        std::string error;
    };
    // Each request is refused with one error, also where two fields are wrong. The third has both
    // an unknown preset and the name "-mac", and the name is reported. The fourth carries an empty
    // display, which is_display_id() refuses, yet the answer names the preset.
    for (const auto& c : std::vector<Case>{
             {{"192.168.1.5", "1080p60", "mac", {}, {}, {}}, "bad_request: 192.168.1.5 is not a tailnet address"},
             {{"100.101.102.103", "1080p60", "mac", {}, std::string("-1"), {}},
              "bad_request: that is not a display id"},
             {{"100.101.102.103", "720p", "-mac", {}, {}, {}}, "bad_request: that is not a machine name"},
             {{"100.101.102.103", "1080P60", "mac", {}, std::string(""), {}}, "bad_request: unknown quality preset"},
         }) {
        auto r = start("hang", c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    set_resource_dir(std::nullopt);  // no viewer anywhere (the test binary's folder has none)
    auto r = start("hang");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not_installed: The stream viewer is not part of this build yet.");
    // Asked once at the end, so it covers the four bad requests as well as the missing viewer.
    EXPECT_FALSE(control_folders_left());
    EXPECT_TRUE(stream_procs_pids().empty());
}

TEST_F(StreamRun, AViewerThatCannotRunLeavesNoFolder) {
    fs::remove(resources_.path() / "zv-stream" / "zv-stream-view");
    // Executable, but its interpreter does not exist.
    std::ofstream(resources_.path() / "zv-stream" / "zv-stream-view") << "#!/no/such/interpreter\n";
    // The file must pass as a program, so that the failure comes from running it and not from
    // finding it.
    fs::permissions(resources_.path() / "zv-stream" / "zv-stream-view", fs::perms(0755));
    auto r = start("hang");
    ASSERT_FALSE(r);
    // Only the kind is compared, which leaves the wording of the system's error free.
    EXPECT_EQ(r.error().kind, "spawn");
    EXPECT_FALSE(control_folders_left());
}

TEST_F(StreamRun, StopAndCommandsReachOnlyStreamsOfOurs) {
    // These numbers would do harm if they reached kill(): 0 means the caller's whole process
    // group, and the next is the test itself.
    EXPECT_FALSE(stream_stop(core_, 0));
    EXPECT_FALSE(stream_stop(core_, static_cast<std::uint32_t>(::getpid())));
    // Pid 1 exists on every Linux system, so a check that only asked whether the process is alive
    // would let it through.
    EXPECT_FALSE(end_stream(1));
    // Larger than a signed 32-bit pid can hold: converted it would be -294967296, and kill() takes
    // negative numbers as process groups. The lookup has to refuse it before any such conversion
    // matters.
    EXPECT_EQ(stream_command(4000000000u, json{{"cmd", "get_state"}}).error().text(),
              "not_found: that stream is not running");
}

}  // namespace
}  // namespace vidovo
