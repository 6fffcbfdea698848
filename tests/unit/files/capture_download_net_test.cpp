// capture_download against the stand-in daemon on 127.0.0.1:7313 (inside a private network
// namespace): where and under which name a capture lands, the retry rules seen from the number of
// requests the daemon received, and that a failure leaves no part file behind. HOME and
// XDG_CACHE_HOME point into a throw-away folder; nothing is revealed or opened (that needs a
// desktop), only the fallback choice of the reveal is tested on its own.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "files/files.hpp"
#include "platform/reveal.hpp"
#include "standins/daemon/client.hpp"
#include "support/fake_services.hpp"
#include "support/leaf_support.hpp"
#include "xfer/engine.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One runtime and one state for the whole program: pooled connections stay with the runtime that
// made them.
struct Env {
    // Declared first and so destroyed last: state, which may still hold connections made on this
    // runtime, goes before it.
    Runtime runtime{2, 4};
    AppState state;
    // The desktop for captures whose test does not look at it. A test that checks what was shown
    // or opened passes one of its own, so that records of other tests do not mix in.
    testing::FakeDesktop desktop;
};
// Built at the first call, which SetUpTestSuite makes, and then the same object for each caller
// until the program ends.
Env& env() {
    static Env e;
    return e;
}

// Runs the command as a coroutine on the shared runtime and blocks the test until it has ended, so
// a test can look at files and at the daemon's log as soon as this returns.
Result<ordered_json> capture(const std::string& device, const std::string& id, const std::string& dest,
                             const std::string& ip = "local", const std::string& then = "none",
                             Desktop& desktop = env().desktop) {
    std::optional<Result<ordered_json>> out;
    // The coroutine reaches out and the arguments by reference through this closure, so all of
    // them have to outlive it.
    auto body = [&]() -> asio::awaitable<void> {
        out.emplace(co_await capture_download(env().runtime, env().state, desktop, parse_daemon_target(ip), device, id,
                                              dest, then));
    };
    // The limit turns a hang into an exception, which fails the one test instead of stalling the
    // program. Only a wait that succeeded makes it right to read out below, as the coroutine fills
    // it with its last step.
    if (!env().runtime.spawn(body()).wait_for(60s)) throw std::runtime_error("capture_download did not end");
    return std::move(*out);
}

// The stand-in's pattern body: every byte value in turn.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    // The values start again after 255, so byte 256 is 0 and the last byte of a 300000 byte body
    // is 299999 % 256 = 223. A piece lost or doubled in the middle shifts what follows, unless its
    // length is a multiple of 256, and then the size still differs.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 256);
    return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    // A folder that was never made counts as empty, so a check for leftovers also holds where a
    // failure came before the folder.
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // A directory iterator promises no order; sorting makes the result comparable with a written
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

class Capture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to be in place before the first capture: RetryRules goes through many retries, and
        // the waits between them would add up. The state is shared, so the value holds for all
        // later captures too.
        env().state.timings.transfer.retry_base_ms = 5;
        // One daemon serves all tests of the suite. It keeps the scenario it was last given, so
        // each test that needs a capture sets its own.
        zvd = new standin::daemon_process(standin::daemon_process::listen_list{{"local", "127.0.0.1:7313"}});
    }
    static void TearDownTestSuite() {
        delete zvd;
        zvd = nullptr;
    }

    void SetUp() override {
        // mkdtemp writes the final name over the X letters in place, which needs a writable
        // string; root is taken from it only afterwards.
        std::string pattern_dir = (fs::temp_directory_path() / "capture-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern_dir.data()), nullptr);
        root = pattern_dir;
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        // These two paths are only worked out here, and not even the home folder is created. The
        // command has to make what it needs, and BadIdsAreRefusedBeforeAnyRequestOrFolder relies
        // on home being absent at the start.
        downloads = root / "home" / "Downloads" / "RI Vidovo";
        cache = root / "cache" / "dir.ud.idovez" / "zv-stream-captures";
    }
    // Runs after a failed ASSERT as well, so saved captures do not pile up in the temporary
    // folder.
    void TearDown() override { fs::remove_all(root); }

    // Sets the scenario and answers the log position after which its requests are counted.
    std::uint64_t scenario(const json& captures, const json& faults = json::array()) {
        // The scenario goes first and the log is cleared after it, so the position returned lies
        // behind all requests of earlier cases. RetryRules depends on this: it counts anew for
        // each row of its table.
        zvd->set_scenario({{"captures", captures}, {"faults", faults}});
        return zvd->clear();
    }
    std::size_t capture_requests(std::uint64_t since) {
        std::size_t n = 0;
        // Only requests for a capture count; anything else the daemon was asked in the meantime is
        // passed over.
        for (const auto& r : zvd->log("request", since))
            if (r["target"].get<std::string>().starts_with("/v1/captures/")) ++n;
        return n;
    }

    // Static because the suite's set-up has no test object to work on, while the paths below
    // belong to one test: the framework makes a new fixture object for each.
    static standin::daemon_process* zvd;
    fs::path root, downloads, cache;
};
standin::daemon_process* Capture::zvd = nullptr;

TEST_F(Capture, SavedUnderDeviceAndIdInTheChosenFolder) {
    scenario({{"42", {{"mime", "video/mp4; codecs=\"avc1.64001f\""}, {"size", 300000}}}});
    const struct {
        std::string device, dest;
        fs::path folder;
        std::string name;
    } cases[] = {
        {"Mac mini (2)", "cache", cache, "Mac_mini__2_-42.mp4"},
        {"Mac mini (2)", "downloads", downloads, "Mac_mini__2_-42.mp4"},
        {"", "anything", downloads, "-42.mp4"},
        {"Zoë's ../PC", "cache", cache, "Zo__s____PC-42.mp4"},  // one "_" per character, dots never survive
    };
    // Traced for the first device: the blank and both brackets each turn into "_", giving
    // "Mac_mini__2_", then "-", the id and the extension. In the last one "ë" is two bytes but one
    // "_", and the blank, two dots and slash make the four before "PC". An empty device leaves
    // just "-42.mp4", and a destination that is not known goes to the downloads folder.
    for (const auto& c : cases) {
        auto saved = capture(c.device, "42", c.dest);
        ASSERT_TRUE(saved) << saved.error().text();
        std::vector<std::string> members;
        for (const auto& item : saved->items()) members.push_back(item.key());
        // The answer keeps its members in the order they were inserted, so this checks their order
        // along with their names.
        EXPECT_EQ(members, (std::vector<std::string>{"path", "bytes", "mime"}));
        EXPECT_EQ((*saved)["path"], (c.folder / c.name).string());
        EXPECT_EQ((*saved)["bytes"], 300000);
        // The parameter after the semicolon comes back untouched, although the extension follows
        // from "video/mp4" alone.
        EXPECT_EQ((*saved)["mime"], "video/mp4; codecs=\"avc1.64001f\"");
        EXPECT_EQ(leaf_test::read_file(c.folder / c.name), pattern(300000));
    }
    // Nothing but the saved captures is left in either folder.
    EXPECT_EQ(names_in(cache), (std::vector<std::string>{"Mac_mini__2_-42.mp4", "Zo__s____PC-42.mp4"}));
    // "-" sorts before "M" by byte value, hence this order.
    EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"-42.mp4", "Mac_mini__2_-42.mp4"}));
    for (const auto& folder : {cache, cache.parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // The mask drops the file type bits that stat puts in the same field but keeps set-uid,
        // set-gid and sticky, so any of those would fail the check too. The parent is looked at as
        // well, since the command creates both levels.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

TEST_F(Capture, ACaptureSavedAgainReplacesTheEarlierFileAndALooseCacheFolderIsNarrowed) {
    fs::create_directories(cache);
    // The mode that create_directories gives depends on the umask, so it is set outright: the
    // folder has to start wider than 0700 for the last check to mean anything.
    fs::permissions(cache, fs::perms(0755));
    scenario({{"7", {{"mime", "video/mp4"}, {"b64", "Zmlyc3Q="}}}});  // "first"
    ASSERT_TRUE(capture("pc", "7", "cache"));
    scenario({{"7", {{"mime", "video/mp4"}, {"b64", "c2Vjb25k"}}}});  // "second"
    ASSERT_TRUE(capture("pc", "7", "cache"));
    // The whole content is compared, so a second save that appended would show as "firstsecond".
    EXPECT_EQ(leaf_test::read_file(cache / "pc-7.mp4"), "second");
    EXPECT_EQ(fs::status(cache).permissions(), fs::perms(0700));
}

// The media type names the extension; a picture's extension is what its first bytes show, so a
// file that only claims to be a picture is not saved as one.
TEST_F(Capture, MediaTypeChoosesTheExtension) {
    // The length 3 is needed for the last one: built from the bare literal, the string would end
    // at its leading zero byte and be empty.
    const std::string png = "\x89PNG\r\n\x1a\n....", jpeg = "\xFF\xD8\xFF\xE0..", gif = "GIF89a..",
                      webp = "RIFF....WEBPVP8 ", other = std::string("\0\1\2", 3);
    // What the rows pin down: parameters and the blank before them are cut off before the type is
    // compared, but capitals are not folded, so "IMAGE/PNG" gives "bin". Picture bytes under
    // "text/plain" do not earn a picture extension, while a JPEG sent as "image/png" is named
    // "jpg" and still answered as "image/png". A type that is absent or not ASCII is answered as
    // "application/octet-stream".
    const struct {
        const char* id;
        json mime;
        std::string body;
        const char* extension;
        const char* answered;
    } cases[] = {
        {"png", "image/png", png, "png", "image/png"},
        {"jpeg", "image/jpeg", jpeg, "jpg", "image/jpeg"},
        {"webp", "image/webp", webp, "webp", "image/webp"},
        {"gif", "image/gif", gif, "gif", "image/gif"},
        {"mp4", "video/mp4", other, "mp4", "video/mp4"},
        {"mov", "video/quicktime", other, "mov", "video/quicktime"},
        {"params", "image/jpeg ; q=1", jpeg, "jpg", "image/jpeg ; q=1"},
        {"capitals", "IMAGE/PNG", png, "bin", "IMAGE/PNG"},
        {"other", "text/plain", png, "bin", "text/plain"},
        {"none", nullptr, other, "bin", "application/octet-stream"},
        {"not_ascii", "image/p\xC3\xA9ng", other, "bin", "application/octet-stream"},
        {"jpeg_named_png", "image/png", jpeg, "jpg", "image/png"},
        {"markup_named_png", "image/png", "<html><script>", "bin", "image/png"},
        {"short_named_png", "image/png", "\x89P", "bin", "image/png"},
    };
    json captures = json::object();
    // The bodies hold bytes such as 0xFF that are not valid text in JSON, so they travel as
    // base64. The id is also part of the file name, which keeps the cases from overwriting each
    // other.
    for (const auto& c : cases) captures[c.id] = {{"mime", c.mime}, {"b64", base64_encode(c.body)}};
    scenario(captures);
    for (const auto& c : cases) {
        auto saved = capture("d", c.id, "cache");
        ASSERT_TRUE(saved) << c.id << ": " << saved.error().text();
        EXPECT_EQ((*saved)["path"], (cache / ("d-" + std::string(c.id) + "." + c.extension)).string()) << c.id;
        EXPECT_EQ((*saved)["mime"], c.answered) << c.id;
        // The size of the decoded body: the three bytes of other count as 3, not as the 4
        // characters of their base64 form.
        EXPECT_EQ((*saved)["bytes"], c.body.size());
    }
}

TEST_F(Capture, BadIdsAreRefusedBeforeAnyRequestOrFolder) {
    const auto since = scenario({{"A-z_09", {{"mime", "image/png"}, {"b64", "AAEC"}}}});
    for (const std::string id : {"", "a.b", "..", "caf\xC3\xA9", "a/b", "a b", "%2e"}) {
        auto saved = capture("d", id, "downloads");
        ASSERT_FALSE(saved) << id;
        EXPECT_EQ(saved.error().text(), "bad_request: bad capture id");
    }
    // This and the next check have to come before the last capture, which does send a request and
    // does create folders under home.
    EXPECT_EQ(capture_requests(since), 0u);
    EXPECT_FALSE(fs::exists(root / "home")) << "no folder made for a refused id";
    // Letters of both cases, digits, "-" and "_" are accepted. The success also shows that the
    // refusals above came from the ids and not from a daemon that could not answer.
    EXPECT_TRUE(capture("d", "A-z_09", "downloads"));
}

// The attempts the daemon saw and what the command ended with, for each way a capture can fail.
json integrity(int times, int after) {
    // The flag integrity_failed is what makes this a checksum_mismatch in the command's error; the
    // code "x" does not show up there. In a fault, times 0 means for every further request, and
    // after lets that many requests pass before the fault starts.
    return {{"route", "captures"},
            {"status", 409},
            {"json", {{"error", "x"}, {"message", "bad"}, {"integrity_failed", true}}},
            {"times", times},
            {"after", after}};
}

// The missing list sets this apart from a plain not_found, which ends the command after one
// request, as UnknownCaptureAndUnknownTarget shows.
json missing_session(int times, int after) {
    return {{"route", "captures"},
            {"status", 404},
            {"json", {{"error", "not_found"}, {"message", "gone"}, {"missing", json::array({0})}}},
            {"times", times},
            {"after", after}};
}

TEST_F(Capture, RetryRules) {
    const json captures = {{"9", {{"mime", "video/mp4"}, {"size", 70000}}}};
    const std::string relay_text =
        "relay_only: Only a cloud relay path exists to that machine, and files never go through our servers. "
        "Bring up a direct path or a peer relay and try again.";
    const struct {
        const char* what;
        json faults;
        // Counts the first attempt too: 4 is one attempt and three retries, 2 is a failure that is
        // retried once only, and 1 is no retry at all.
        std::size_t requests;
        std::optional<std::string> error;  // nothing: saved
    } cases[] = {
        {"one short body", json::array({{{"route", "captures"}, {"fault", "short"}}}), 2, std::nullopt},
        {"short bodies only", json::array({{{"route", "captures"}, {"fault", "short"}, {"times", 0}}}), 4,
         "unreachable: the connection broke: got 69999 of 70000 bytes"},
        {"reset", json::array({{{"route", "captures"}, {"fault", "reset"}, {"times", 3}}}), 4, std::nullopt},
        {"busy twice",
         json::array({{{"route", "captures"}, {"status", 503}, {"error", "busy"}, {"message", "later"}, {"times", 2}}}),
         3, std::nullopt},
        {"server error always",
         json::array(
             {{{"route", "captures"}, {"status", 500}, {"error", "internal"}, {"message", "boom"}, {"times", 0}}}),
         4, "internal: boom"},
        {"forbidden",
         json::array({{{"route", "captures"}, {"status", 403}, {"error", "forbidden"}, {"message", "not yours"}}}), 1,
         "forbidden: not yours"},
        {"relay once", json::array({{{"route", "captures"}, {"fault", "relay_only"}}}), 2, std::nullopt},
        {"relay twice", json::array({{{"route", "captures"}, {"fault", "relay_only"}, {"times", 0}}}), 2, relay_text},
        {"integrity twice",
         json::array({{{"route", "captures"},
                       {"status", 409},
                       {"json", {{"error", "x"}, {"message", "bad"}, {"integrity_failed", true}}},
                       {"times", 0}}}),
         2, "checksum_mismatch: bad"},
        // After the once-only retry is spent, missing sessions are still tried again...
        {"integrity, then two missing sessions", json::array({integrity(1, 0), missing_session(2, 1)}), 4,
         std::nullopt},
        // ...and the second one spends it, so a verification failure after it ends the command.
        {"two missing sessions, then integrity", json::array({missing_session(2, 0), integrity(0, 2)}), 3,
         "checksum_mismatch: bad"},
    };
    // The two mixed rows, request by request: in the first, request 1 fails verification and uses
    // up the single retry, 2 and 3 report missing sessions, and 4 is saved. In the second,
    // requests 1 and 2 report missing sessions and the verification failure at 3 is final,
    // although a lone one would have been retried.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto since = scenario(captures, c.faults);
        auto saved = capture("d", "9", "cache");
        // Compared before the result, because a failed ASSERT below leaves the test and the count
        // would go unreported.
        EXPECT_EQ(capture_requests(since), c.requests);
        if (!c.error) {
            ASSERT_TRUE(saved) << saved.error().text();
            EXPECT_EQ(leaf_test::read_file(cache / "d-9.mp4"), pattern(70000));
            // Removed so that the check after the branches can ask for an empty folder in both
            // outcomes, and so that the next row cannot pass on the file of this one.
            fs::remove(cache / "d-9.mp4");
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().text(), *c.error);
        }
        EXPECT_EQ(names_in(cache), std::vector<std::string>{}) << "no part file or finished download left";
    }
}

TEST_F(Capture, UnknownCaptureAndUnknownTarget) {
    const auto since = scenario(json::object());
    auto missing = capture("d", "nope", "cache");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "not_found: no such capture");
    // One request only: an unknown capture is not tried again.
    EXPECT_EQ(capture_requests(since), 1u);

    auto bad_target = capture("d", "1", "cache", "8.8.8.8");
    ASSERT_FALSE(bad_target);
    // Only the kind is compared here, so the wording of the refusal may change without breaking
    // this test.
    EXPECT_EQ(bad_target.error().kind, "bad_request");
}

// "reveal" and "open" show the saved file through the desktop; a desktop that cannot is an "open" error.
TEST_F(Capture, ThenRevealsOrOpensTheSavedFile) {
    scenario({{"7", {{"mime", "video/mp4"}, {"size", 10}}}});
    {
        testing::FakeDesktop desktop;
        ASSERT_TRUE(capture("d", "7", "cache", "local", "reveal", desktop));
        // The expected URL can be put together without escaping because the cache path has no
        // blank, unlike the downloads folder's name.
        EXPECT_EQ(desktop.shown, std::vector<std::string>{"file://" + (cache / "d-7.mp4").string()});
    }
    {
        testing::FakeDesktop desktop;
        ASSERT_TRUE(capture("d", "7", "cache", "local", "open", desktop));
        EXPECT_TRUE(desktop.shown.empty());
        EXPECT_EQ(desktop.opened, std::vector<std::string>{"file://" + (cache / "d-7.mp4").string()});
    }
    testing::FakeDesktop desktop;
    desktop.open_failure = "no handler";
    const auto failed = capture("d", "7", "cache", "local", "open", desktop);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "open: no handler");
}

TEST(Reveal, FileManagerFirstThenTheFolder) {
    {
        testing::FakeDesktop desktop;
        // An empty answer means that something was shown; a text is the reason why nothing was.
        EXPECT_EQ(reveal_file(desktop, "/tmp/RI Vidovo/a#1.png"), std::nullopt);
        // The blank becomes %20, and "#" has to become %23, or the rest of the name would be read
        // as the URL's fragment.
        EXPECT_EQ(desktop.shown, std::vector<std::string>{"file:///tmp/RI%20Vidovo/a%231.png"});
        EXPECT_TRUE(desktop.opened.empty());
    }
    {
        testing::FakeDesktop desktop;
        desktop.show_failure = "no file manager";
        EXPECT_EQ(reveal_file(desktop, "/tmp/RI Vidovo/a#1.png"), std::nullopt);
        // The fallback opens the parent folder, not the picture itself, which would start a
        // viewer.
        EXPECT_EQ(desktop.opened, std::vector<std::string>{"file:///tmp/RI%20Vidovo"});
    }
    testing::FakeDesktop desktop;
    desktop.show_failure = "no file manager";
    desktop.open_failure = "no handler";
    // With both ways failing, the reason returned is that of the second attempt; "no file manager"
    // is dropped.
    EXPECT_EQ(reveal_file(desktop, "/tmp/x.png"), "no handler");
}

}  // namespace
}  // namespace vidovo
