// The shell's hooks while the status-bar item exists: setup, the menu and its texts, closing the
// window, deep links, second launches and the exit path. (Runs where the status-bar item was built;
// app_notray_test.cpp covers a start without one, since that flag never goes back.)
#include <unistd.h>

#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "app/dispatch.hpp"
#include "app/hooks.hpp"
#include "core/core.hpp"
#include "core/process_state.hpp"
#include "core/registries.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using testing::Call;
using testing::FakeApp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Arguments are given as the process would get them, program name first, so flags and links start
// at the second place.
CoreOptions options(std::vector<std::string> args) {
    CoreOptions o;
    o.args = std::move(args);
    o.workers = 2;
    return o;
}

// An application the core was linked to is declared before the core: the core's loop stops first,
// so a link's repeat still pending at the end of a test never reaches an application that has gone.

// The deep link's repeat and the exit path's wait, shortened on this core.
void shorten(Core& core) {
    // Tests that expect the second emit of a link wait for a timer of this length, so it is kept
    // short. The check for a wrong third emit in the `Links` test is measured in multiples of it.
    core.state.timings.link_repeat = 20ms;
    // The `Exit` test with a sign-in that never finishes sits through the whole of this wait.
    core.state.timings.signin_wait = 50ms;
}

// Compared with the complete list of calls, so a window shown twice, or shown in another order,
// fails as well.
const std::vector<std::string> shown{"unminimize:main", "show:main", "focus:main"};

TEST(Setup, BuildsTheMenuStoresTheResourceFolderAndShowsTheWindow) {
    FakeApp app;
    Core core(options({"ri-vidovo"}));
    shorten(core);
    setup_app(core, app);
    EXPECT_TRUE(tray_ready());
    ASSERT_TRUE(core.tray_menu);
    EXPECT_EQ(app.tray_id, "main");
    EXPECT_EQ(app.tray_tooltip, "RI Vidovo");
    std::vector<std::string> ids, texts;
    for (const auto& item : app.tray_items) {
        ids.push_back(item.id);
        texts.push_back(item.text);
    }
    // The order counts as much as the ids: the checks below pick items by position, 0 for `open`,
    // 2 for `computers` and 7 for `quit`. The two entries with neither id nor text divide the menu
    // into groups.
    EXPECT_EQ(ids, (std::vector<std::string>{"open", "", "computers", "approvals", "streaming", "stop", "", "quit"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"Open RI Vidovo", "", "Checking computers\u2026", "No requests waiting",
                                               "No one is streaming this computer", "Stop", "", "Quit RI Vidovo"}));
    EXPECT_EQ(app.tray_items[7].accelerator, "CmdOrCtrl+Q");
    // The computers line only reports a state, so it starts disabled, while `open` can be chosen
    // at once.
    EXPECT_FALSE(app.tray_items[2].enabled);
    EXPECT_TRUE(app.tray_items[0].enabled);
    EXPECT_EQ(resource_dir(), "/opt/ri-vidovo/resources");
    EXPECT_EQ(app.calls(), shown);
    EXPECT_TRUE(app.events().empty());
}

TEST(Setup, HiddenStartAndLaunchLinks) {
    FakeApp app;
    Core core(options(
        {"ri-vidovo", "zvremote", "--hidden", "zvremote:", "zvstream://computers/Studio", "ZVREMOTE://computers"}));
    shorten(core);
    // The resource folder is kept for the whole process, not in the core. Setup without a folder
    // must therefore leave none, even when an earlier test in the same process stored one.
    app.resources.reset();
    setup_app(core, app);
    EXPECT_EQ(resource_dir(), std::nullopt);
    // Hidden at start; the one qualifying link shows the window and opens its route.
    EXPECT_EQ(app.calls(), shown);
    // The first emit comes with the link and the second from a timer on the core's runtime, so the
    // test has to wait before it reads the list.
    ASSERT_TRUE(app.wait_events(2));
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(std::string("zvstream-open"), json("computers/Studio")));
    EXPECT_EQ(events[1], events[0]);

    FakeApp hidden;
    Core quiet(options({"ri-vidovo", "--hidden"}));
    setup_app(quiet, hidden);
    EXPECT_TRUE(hidden.calls().empty());

    // The item was built but no status-notifier host shows it: a hidden start would leave no way back.
    FakeApp no_host;
    Core unseen(options({"ri-vidovo", "--hidden"}));
    // Set before setup runs, because setup decides there and then whether a hidden start is
    // acceptable.
    no_host.tray->is_present = false;
    setup_app(unseen, no_host);
    EXPECT_EQ(no_host.calls(), shown);
}

TEST(Tray, TextsForCounts) {
    struct Case {
        std::uint32_t online, total, approvals;
        std::optional<std::string> streaming;
        TrayTexts texts;
    };
    const std::string long_text(200, 'x');
    // In each expected value the first flag is true when requests wait and the second when
    // `streaming` has a value. An empty string is still a value: the line is blank, yet the flag
    // is true and the tooltip says "being streamed". The noun follows the total, so 1 of 1 is
    // "computer" and 0 of 0 is "computers". Newline, tab, 0x7f and U+0085 are dropped from the
    // text. That literal is split after `\x7f` because the `d` would otherwise be read as part of
    // the hex escape.
    const std::vector<Case> cases{
        {2,
         3,
         0,
         std::nullopt,
         {"2 of 3 computers online", "No requests waiting", false, "No one is streaming this computer", false,
          "RI Vidovo \u00b7 2 online"}},
        {2,
         3,
         1,
         "Anna's MacBook is streaming this computer",
         {"2 of 3 computers online", "1 request waiting for you", true, "Anna's MacBook is streaming this computer",
          true, "RI Vidovo \u00b7 2 online \u00b7 1 waiting \u00b7 being streamed"}},
        {1,
         1,
         5,
         std::nullopt,
         {"1 of 1 computer online", "5 requests waiting for you", true, "No one is streaming this computer", false,
          "RI Vidovo \u00b7 1 online \u00b7 5 waiting"}},
        {0,
         0,
         0,
         "",
         {"0 of 0 computers online", "No requests waiting", false, "", true,
          "RI Vidovo \u00b7 0 online \u00b7 being streamed"}},
        {0,
         2,
         0,
         "a\nb\tc\x7f"
         "d\u0085e\u00e9",
         {"0 of 2 computers online", "No requests waiting", false, "abcde\u00e9", true,
          "RI Vidovo \u00b7 0 online \u00b7 being streamed"}},
        {0,
         2,
         0,
         long_text,
         {"0 of 2 computers online", "No requests waiting", false, long_text.substr(0, 120), true,
          "RI Vidovo \u00b7 0 online \u00b7 being streamed"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray_texts(c.online, c.total, c.approvals, c.streaming), c.texts) << c.texts.computers;

    // The cut counts characters, not bytes.
    std::string accents;
    // Each letter takes two bytes in UTF-8, so the text is 130 characters in 260 bytes. Keeping
    // 120 characters leaves 240 bytes; a cut at 120 bytes would leave only 60 letters.
    for (int i = 0; i < 130; ++i) accents += "\u00e9";
    EXPECT_EQ(tray_texts(0, 0, 0, accents).streaming, accents.substr(0, 240));
}

TEST(Tray, UpdateWritesTheMenuOrChangesNothingOnABadCount) {
    FakeApp app;
    Core core(options({"ri-vidovo"}));
    shorten(core);
    setup_app(core, app);
    Call ok("tray_update", {{"online", 2}, {"total", 3}, {"approvals", 1}, {"streaming", "Anna is streaming"}});
    ASSERT_TRUE(invoke_handler(core, ok.invoke));
    EXPECT_EQ(ok.resolver->value(), json(nullptr));
    EXPECT_EQ(app.tray->texts["computers"], "2 of 3 computers online");
    EXPECT_EQ(app.tray->texts["approvals"], "1 request waiting for you");
    EXPECT_EQ(app.tray->texts["streaming"], "Anna is streaming");
    EXPECT_TRUE(app.tray->enabled_["stop"]);
    EXPECT_TRUE(app.tray->enabled_["approvals"]);
    EXPECT_EQ(app.tray->tooltip, "RI Vidovo \u00b7 2 online \u00b7 1 waiting \u00b7 being streamed");

    Call bad("tray_update", {{"online", 1}, {"total", -1}, {"approvals", 0}, {"streaming", nullptr}});
    ASSERT_TRUE(invoke_handler(core, bad.invoke));
    EXPECT_EQ(bad.resolver->error(),
              "invalid args `total` for command `tray_update`: invalid value: integer `-1`, expected u32");
    // The bad call carried a valid `online` of 1. The old text still standing shows that the
    // arguments are all checked before the menu is touched.
    EXPECT_EQ(app.tray->texts["computers"], "2 of 3 computers online");
}

TEST(Tray, MenuChoices) {
    Core core(options({"ri-vidovo"}));
    shorten(core);
    FakeApp app;
    on_tray_menu_event(core, app, "stop");
    EXPECT_TRUE(app.calls().empty());
    on_tray_menu_event(core, app, "computers");
    on_tray_menu_event(core, app, "approvals");
    // The two choices together show the window once, and `stop` before them not at all. The events
    // below also show that `computers` sends none of its own.
    EXPECT_EQ(app.calls(), shown);
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(std::string("tray-stop-stream"), json(nullptr)));
    EXPECT_EQ(events[1], std::make_pair(std::string("tray-open-approvals"), json(nullptr)));
    EXPECT_FALSE(app.exit_code);
    on_tray_menu_event(core, app, "quit");
    EXPECT_EQ(app.exit_code, 0);
}

TEST(Close, HidesTheMainWindowOnlyWhileTheStatusBarItemIsShown) {
    FakeApp app;
    Core core(options({"ri-vidovo"}));
    shorten(core);
    setup_app(core, app);
    // Closing is sent to a second fake, so its list holds nothing from setup. Whether the item is
    // shown is still decided by the menu that setup stored in the core from `app`.
    FakeApp closing;
    EXPECT_TRUE(hide_main_on_close(core, closing, "main"));
    // The window's state is saved while it is still visible, then it is hidden.
    EXPECT_EQ(closing.calls(), (std::vector<std::string>{"save_state", "hide:main"}));

    FakeApp other;
    EXPECT_FALSE(hide_main_on_close(core, other, "settings"));
    EXPECT_FALSE(hide_main_on_close(core, other, "Main"));
    app.tray->is_present = false;  // no status-notifier host: nothing could bring the window back
    EXPECT_FALSE(hide_main_on_close(core, other, "main"));
    EXPECT_TRUE(other.calls().empty());
}

TEST(Links, EachAcceptedLinkOpensItsRouteTwice) {
    FakeApp app;
    Core core(options({"ri-vidovo"}));
    shorten(core);
    // Neither of these two links may leave an event either: the count at the end takes in the
    // whole test and has room only for the accepted link and its repeat.
    handle_open_url(core, app, "zvremote://computers/a/b");
    handle_open_url(core, app, "zvremote:computers/x");
    EXPECT_TRUE(app.calls().empty());

    // This test does not run setup, so it links the application to the core itself.
    core.link.attach(app);
    handle_open_url(core, app, "zvremote://computers/Mac%20mini");
    EXPECT_EQ(app.calls(), shown);
    ASSERT_TRUE(app.wait_events(2));
    // A wrong third emit (the repeat set again) would have come before the core's runtime runs a
    // timer that ends two repeats after the second.
    auto later = std::make_shared<std::promise<void>>();
    boost::asio::steady_timer marker(core.runtime.executor(), 2 * core.state.timings.link_repeat);
    // The handler shares ownership of the promise. If the wait below fails, destroying the timer
    // cancels it and the handler still runs on the core's runtime, possibly after the locals here
    // are gone.
    marker.async_wait([later](const boost::system::error_code&) { later->set_value(); });
    ASSERT_EQ(later->get_future().wait_for(leaf_test::hang_limit), std::future_status::ready);
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], std::make_pair(std::string("zvstream-open"), json("computers/Mac mini")));
}

TEST(SecondLaunch, ShowsTheWindowAndHandlesItsLinksInOrder) {
    FakeApp app;
    Core core(options({"ri-vidovo"}));
    shorten(core);
    setup_app(core, app);
    FakeApp again;
    // The first argument is the program's path, so this launch has no link and only brings the
    // window forward.
    handle_second_instance(core, again, {"/usr/bin/ri-vidovo"}, "/tmp");
    EXPECT_EQ(again.calls(), shown);
    EXPECT_TRUE(again.events().empty());

    FakeApp links;
    handle_second_instance(core, links, {"/usr/bin/ri-vidovo", "zvremote://computers/a", "--x", "zvstream://computers"},
                           "/");
    auto events = links.events();
    // More events than the two first ones are allowed; what is checked is that the links open in
    // argument order and that `--x` between them opens nothing.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].second, json("computers/a"));
    EXPECT_EQ(events[1].second, json("computers"));
}

// Starts a child that can be signalled and ends by itself after 30 seconds, so a failed test
// leaves nothing running for long. A failed fork returns -1, which the caller checks for.
pid_t spawn_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        execlp("sleep", "sleep", "30", nullptr);
        // Reached only if the exec failed. `_exit` leaves without running the exit handlers or
        // flushing the output buffers copied from the test program.
        _exit(127);
    }
    return pid;
}

// Waits for the child and reaps it. One that was never signalled ends with its sleep and gives -1,
// so a missing signal shows as a wrong value and not as a hang.
int signal_of(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(Exit, CancelsTheSignInAndSignalsViewersAndHelpers) {
    FakeApp app;
    Core core(options({"ri-vidovo"}));
    shorten(core);
    setup_app(core, app);

    // A sign-in whose task never finishes: the exit path gives up after its wait.
    SignIn stuck;
    // Taken before the sign-in is moved away; the copy still sees the cancellation made through
    // the stored one.
    CancelToken token = stuck.cancel;
    (void)put_signin(std::move(stuck));

    pid_t viewer = spawn_sleeper();
    pid_t helper = spawn_sleeper();
    ASSERT_GT(viewer, 0);
    ASSERT_GT(helper, 0);
    // A pidfd keeps naming this very process even if its number is used again, and `adopt` hands
    // the descriptor to the `ProcessRef`.
    auto ref = [](pid_t pid) { return ProcessRef::adopt(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); };
    StreamProc proc;
    proc.pid = static_cast<std::uint32_t>(viewer);
    proc.device = "d";
    proc.process = ref(viewer);
    // The entry is found again by the pid together with this value, so both are needed for the
    // checks after exit.
    auto start = stream_procs_insert(std::move(proc));
    HelperSession voice;
    voice.pid = static_cast<std::uint32_t>(helper);
    voice.kind = "voice";
    voice.device = "d";
    voice.process = ref(helper);
    auto voice_id = helper_sessions_insert_within(std::move(voice), 6);
    HelperSession clip;  // not started yet: nothing to signal
    clip.kind = "clip";
    clip.device = "d";
    auto clip_id = helper_sessions_insert_within(std::move(clip), 6);
    ASSERT_TRUE(voice_id && clip_id);

    on_run_event(core, app, shell::RunEvent::exit);
    EXPECT_TRUE(token.cancelled());
    // The exit path has taken the sign-in out of its place, although the task never finished.
    EXPECT_FALSE(take_signin());
    EXPECT_EQ(signal_of(viewer), SIGTERM);
    EXPECT_EQ(signal_of(helper), SIGINT);
    // Entries stay for their watchers to clean up.
    EXPECT_TRUE(stream_procs_contains(static_cast<std::uint32_t>(viewer), start));
    // The registries belong to the process, not to the core, so the entries are removed here to
    // leave none for a later test.
    EXPECT_TRUE(stream_procs_remove(static_cast<std::uint32_t>(viewer), start));
    EXPECT_TRUE(helper_sessions_take(*voice_id));
    EXPECT_TRUE(helper_sessions_take(*clip_id));

    // After exit nothing reaches the application any more.
    auto before = app.events().size();
    core.link.emit("zvstream-open", "computers");
    EXPECT_EQ(app.events().size(), before);
}

TEST(Exit, WaitsForASignInThatFinishes) {
    Core core(options({"ri-vidovo"}));
    shorten(core);
    // The wait ends when the task does; a loaded machine may take long to start the thread that ends it.
    core.state.timings.signin_wait = 30s;
    FakeApp app;
    SignIn signin;
    CancelToken token = signin.cancel;
    TaskHandle task = signin.task;
    // Cancelling starts a thread that marks the task done, so the end comes from outside the
    // thread that runs the exit path. The handle is copied into both lambdas because the detached
    // thread may outlive the callback.
    token.on_cancel([task]() mutable { std::thread([task]() mutable { task.mark_done(); }).detach(); });
    (void)put_signin(std::move(signin));
    on_run_event(core, app, shell::RunEvent::exit);
    // Shows that the exit path returned because the task ended, and not because it gave up waiting
    // first.
    EXPECT_TRUE(task.done());
}

}  // namespace
}  // namespace vidovo
