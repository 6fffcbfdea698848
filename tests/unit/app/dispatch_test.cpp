// The command dispatcher: which names it handles, how it reads arguments and words their errors,
// and when it settles a call.
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include "core/core.hpp"
#include "support/fake_services.hpp"
#include "support/fakes.hpp"
#include "vidovo/app_config.hpp"
#include "ws/bridge.hpp"

namespace vidovo {
namespace {

using testing::Call;
using json = nlohmann::json;

// A core whose runtime has no workers: asynchronous commands move only when the test asks.
struct Manual {
    Core core{CoreOptions{{"ri-vidovo"}, 0}};

    // Dispatches and, for a task, runs it to its end on this thread.
    std::shared_ptr<testing::FakeResolver> call(const std::string& command, json args) {
        Call c(command, std::move(args));
        EXPECT_TRUE(invoke_handler(core, c.invoke));
        while (core.runtime.run_ready() > 0) {}
        return c.resolver;
    }
};

TEST(Dispatch, HandlesExactlyTheApplicationCommands) {
    auto names = command_names();
    auto granted = config::app_commands();
    // The fifty-four of the command table, `ws_ack`, with which the terminal paces its output, and
    // `carets_still`, with which it keeps the window's carets from redrawing the page.
    ASSERT_EQ(names.size(), 56u);
    EXPECT_TRUE(std::equal(names.begin(), names.end(), granted.begin(), granted.end()));

    Manual m;
    for (const char* name : {"WS_SEND", "Daemon_call", "ws_send ", "plugin:app|version", "", "ws"}) {
        Call c(name, json::object());
        EXPECT_FALSE(invoke_handler(m.core, c.invoke)) << name;
        EXPECT_FALSE(c.resolver->settled()) << name;
    }
}

TEST(Dispatch, SynchronousCommandsSettleBeforeReturningAndTasksLater) {
    Manual m;
    Call sync("ws_close", {{"id", 7}});
    ASSERT_TRUE(invoke_handler(m.core, sync.invoke));
    EXPECT_TRUE(sync.resolver->settled());
    EXPECT_EQ(sync.resolver->value(), json(nullptr));

    // A task reads its arguments too, but only once it runs.
    Call task("daemon_call", {{"req", "x"}});
    ASSERT_TRUE(invoke_handler(m.core, task.invoke));
    EXPECT_FALSE(task.resolver->settled());
    while (m.core.runtime.run_ready() > 0) {}
    ASSERT_TRUE(task.resolver->settled());
    EXPECT_EQ(task.resolver->error(),
              "invalid args `req` for command `daemon_call`: invalid type: string \"x\", expected struct DaemonReq");
    EXPECT_EQ(task.resolver->settled_count(), 1);
}

// Each command's channel ends, should one of its messages not reach the page in time, with a message
// its page side reads as the end of what it waits for: a transfer's row its "error" (this computer's
// own, with the shortage's words), the sign-in screen a failure, the terminal a close with the
// reason. The channel has it as soon as it is read, however the command goes on.
TEST(Dispatch, EveryChannelEndsWithAMessageItsPageSideUnderstands) {
    const std::string why = "this computer has too many open files to pass its messages to the window in time";
    const json transfer_error = {{"type", "error"}, {"code", "io"}, {"message", why}};
    const struct {
        const char* command;
        json args;
        json last;
    } cases[] = {
        {"files_upload",
         {{"id", "t"}, {"ip", "nowhere"}, {"localPath", "/nonexistent"}, {"zaduzuPath", "~/a"}},
         transfer_error},
        {"files_download",
         {{"id", "t"}, {"ip", "nowhere"}, {"zaduzuPath", "~/a"}, {"localDir", "/nonexistent"}, {"name", "a"}},
         transfer_error},
        {"login_start", {{"email", "not an address"}}, {{"event", "failed"}, {"kind", "failed"}}},
        {"ws_open", {{"ip", "local"}, {"path", "no/v1/prefix"}}, {{"kind", "close"}, {"reason", why}}},
    };
    Manual m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        json args = c.args;
        args["onEvent"] = "__CHANNEL__:3";
        Call call(c.command, args);
        ASSERT_TRUE(invoke_handler(m.core, call.invoke));
        while (m.core.runtime.run_ready() > 0) {}
        ASSERT_TRUE(call.resolver->settled());
        ASSERT_EQ(call.channels->count(3), 1u);
        EXPECT_EQ(call.channels->at(3)->last_message(why), c.last);
    }
}

TEST(Dispatch, WhichCommandsRunAsTasks) {
    // local_hostname, notify_linux and platform_info wait for the desktop (a child program, D-Bus),
    // approver_info and keychain_status for the keyring, and the login item's commands for files in
    // the user's folders: tasks, so that the main thread never waits for them. ws_send queues its
    // message as it is read and answers once the socket has room for more.
    for (const char* name :
         {"daemon_call", "ws_open", "ws_send", "zv_status", "login_start", "files_upload", "stream_start",
          "local_hostname", "notify_linux", "platform_info", "setup_install", "setup_status", "approver_info",
          "keychain_status", "login_item_status", "login_item_set_enabled"})
        EXPECT_TRUE(command_is_async(name)) << name;
    for (const char* name : {"ws_ack", "ws_close", "tray_update", "stream_stop", "helper_stop", "local_home",
                             "setup_add_computer_line", "login_items_open"})
        EXPECT_FALSE(command_is_async(name)) << name;
}

// A daemon call's time limit is its answer's too: the shell is told it as the call is read, as
// daemon_call bounds it. A change the person confirms first has none.
TEST(Dispatch, ADaemonCallTellsTheShellItsTimeLimit) {
    using std::chrono::seconds;
    const std::vector<std::pair<json, std::optional<std::chrono::milliseconds>>> cases = {
        {{{"ip", "local"}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", 7}}, seconds(7)},
        {{{"ip", "local"}, {"method", "GET"}, {"path", "/v1/info"}}, seconds(20)},
        {{{"ip", "local"}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", 1000}}, seconds(600)},
        {{{"ip", "local"}, {"method", "PUT"}, {"path", "/v1/policy"}, {"timeout_s", 7}}, std::nullopt},
    };
    for (const auto& [req, limit] : cases) {
        Manual m;
        Call c("daemon_call", {{"req", req}});
        ASSERT_TRUE(invoke_handler(m.core, c.invoke));
        EXPECT_EQ(c.resolver->time_limit(), limit) << req.dump();
    }
}

struct ArgCase {
    const char* command;
    json args;
    const char* error;
};

TEST(Dispatch, ArgumentErrorsNameTheFirstBadArgument) {
    const std::vector<ArgCase> cases{
        {"ws_send", json::object(), "invalid args `id` for command `ws_send`: missing required key id"},
        {"ws_send",
         {{"id", "1"}, {"kind", "text"}, {"data", ""}},
         "invalid args `id` for command `ws_send`: invalid type: string \"1\", expected u64"},
        {"ws_send",
         {{"id", -1}, {"kind", "text"}, {"data", ""}},
         "invalid args `id` for command `ws_send`: invalid value: integer `-1`, expected u64"},
        {"ws_send",
         {{"id", 1.5}, {"kind", "text"}, {"data", ""}},
         "invalid args `id` for command `ws_send`: invalid type: floating point `1.5`, expected u64"},
        {"ws_send",
         {{"id", 2.0}, {"kind", "text"}, {"data", ""}},
         "invalid args `id` for command `ws_send`: invalid type: floating point `2.0`, expected u64"},
        {"ws_send",
         {{"id", nullptr}, {"kind", "text"}, {"data", ""}},
         "invalid args `id` for command `ws_send`: invalid type: null, expected u64"},
        // Arguments are read in order: a good id, then the missing kind.
        {"ws_send", {{"id", 1}, {"data", 5}}, "invalid args `kind` for command `ws_send`: missing required key kind"},
        {"ws_send",
         {{"id", 1}, {"kind", "text"}, {"data", 5}},
         "invalid args `data` for command `ws_send`: invalid type: integer `5`, expected a string"},
        {"stream_stop",
         {{"pid", 4294967296ULL}},
         "invalid args `pid` for command `stream_stop`: invalid value: integer `4294967296`, expected u32"},
        {"helper_stop",
         {{"id", true}},
         "invalid args `id` for command `helper_stop`: invalid type: boolean `true`, expected u64"},
        {"notify_linux", {{"title", "t"}}, "invalid args `body` for command `notify_linux`: missing required key body"},
        {"stream_set_client", json::object(),
         "invalid args `path` for command `stream_set_client`: missing required key path"},
        {"stream_command",
         {{"pid", 1}},
         "invalid args `command` for command `stream_command`: missing required key command"},
        {"zvcode_open",
         {{"path", 3}},
         "invalid args `path` for command `zvcode_open`: invalid type: integer `3`, expected a string"},
        {"login_item_set_enabled",
         {{"on", "yes"}},
         "invalid args `on` for command `login_item_set_enabled`: invalid type: string \"yes\", expected a boolean"},
        {"helper_start",
         {{"spec", {{"kind", "voice"}}}},
         "invalid args `spec` for command `helper_start`: missing field `device`"},
        {"helper_start",
         {{"spec", {{"kind", "voice"}, {"device", "d"}, {"no_images", "no"}}}},
         "invalid args `spec` for command `helper_start`: invalid type: string \"no\", expected a boolean"},
        {"daemon_call",
         {{"req", {{"ip", "local"}, {"method", "GET"}}}},
         "invalid args `req` for command `daemon_call`: missing field `path`"},
        {"daemon_call",
         {{"req", {{"ip", "local"}, {"method", "GET"}, {"path", "/v1/info"}, {"timeout_s", -3}}}},
         "invalid args `req` for command `daemon_call`: invalid value: integer `-3`, expected u64"},
        {"approver_decide",
         {{"ip", "local"}, {"id", "a"}, {"decision", "deny"}, {"remember", false}},
         "invalid args `signed` for command `approver_decide`: missing required key signed"},
        {"login_start",
         {{"email", "a@b.c"}, {"onEvent", "7"}},
         "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
        {"ws_open",
         {{"ip", "local"}, {"path", "/v1/terminal"}, {"onEvent", "__CHANNEL__:x"}},
         "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format"},
        {"stream_pair",
         {{"device", "d"}, {"ip", "100.64.0.1"}, {"force", "yes"}},
         "invalid args `force` for command `stream_pair`: invalid type: string \"yes\", expected a boolean"},
        // A transfer's request fields come before its channel.
        {"files_upload",
         {{"id", "t"}, {"ip", "local"}, {"localPath", "/tmp/a"}, {"onEvent", "__CHANNEL__:1"}},
         "invalid args `zaduzuPath` for command `files_upload`: missing required key zaduzuPath"},
        {"files_download",
         {{"id", "t"}, {"ip", "local"}, {"zaduzuPath", "~/a"}, {"localDir", "/tmp"}, {"name", 5}},
         "invalid args `name` for command `files_download`: invalid type: integer `5`, expected a string"},
        {"tray_update",
         {{"online", 1}, {"total", 1}, {"approvals", 0}},
         "state not managed for field `items` on command `tray_update`. You must call `.manage()` before using this "
         "command"},
    };
    Manual m;
    for (const auto& c : cases) {
        auto resolver = m.call(c.command, c.args);
        ASSERT_TRUE(resolver->settled()) << c.command << " " << c.args.dump();
        EXPECT_EQ(resolver->error(), c.error) << c.args.dump();
    }
}

TEST(Dispatch, StringsInErrorsAreQuotedWithEscapes) {
    Manual m;
    auto r = m.call("ws_close", {{"id", "a\"b\\c\nd"}});
    EXPECT_EQ(r->error(),
              "invalid args `id` for command `ws_close`: invalid type: string \"a\\\"b\\\\c\\nd\", expected u64");
}

// Messages queue for the daemon in order; an acknowledgement and a close reach the socket at once,
// ahead of what is queued (the close is queued too, so what came before it is still written).
TEST(Dispatch, WsSendQueuesWhileWsAckAndWsCloseReachTheSocketAtOnce) {
    Manual m;
    EXPECT_EQ(m.call("ws_send", {{"id", 1}, {"kind", "text"}, {"data", "hi"}})->error(), "socket closed");
    // An unknown id with bad data: the lookup comes first.
    EXPECT_EQ(m.call("ws_send", {{"id", 1}, {"kind", "binary"}, {"data", "!"}})->error(), "socket closed");
    EXPECT_EQ(m.call("ws_ack", {{"id", 1}, {"bytes", 5}})->value(), json(nullptr));

    auto [sender, receiver] = ws_queue();
    std::vector<std::uint64_t> acks;
    int closes = 0;
    m.core.state.ws_sockets->sockets.emplace(
        1, WsEntry{std::move(sender),
                   {[&](std::uint64_t bytes) { acks.push_back(bytes); }, [&] { ++closes; }},
                   std::make_shared<WsInput>(std::chrono::seconds(30))});
    EXPECT_EQ(m.call("ws_send", {{"id", 1}, {"kind", "text"}, {"data", "ls\n"}})->value(), json(nullptr));
    EXPECT_EQ(m.call("ws_send", {{"id", 1}, {"kind", "binary"}, {"data", "AAE="}})->value(), json(nullptr));
    EXPECT_EQ(m.call("ws_ack", {{"id", 1}, {"bytes", 65536}})->value(), json(nullptr));
    EXPECT_EQ(acks, std::vector<std::uint64_t>{65536});
    EXPECT_EQ(m.call("ws_send", {{"id", 1}, {"kind", "binary"}, {"data", ""}})->value(), json(nullptr));
    EXPECT_EQ(m.call("ws_send", {{"id", 1}, {"kind", "Binary"}, {"data", "AAE="}})->value(), json(nullptr));
    EXPECT_EQ(m.call("ws_send", {{"id", 1}, {"kind", "binary"}, {"data", "AA="}})->error(), "Invalid padding");
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(m.call("ws_close", {{"id", 1}})->value(), json(nullptr));
    EXPECT_EQ(closes, 1);

    std::vector<WsOutgoing> expected{WsText{"ls\n"}, WsBinary{std::string("\0\1", 2)}, WsBinary{""}, WsText{"AAE="},
                                     WsClose{}};
    for (const auto& item : expected) {
        auto got = receiver.try_pop();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, item);
    }
    EXPECT_FALSE(receiver.try_pop());

    // A message is queued as its call is read, before its task has run: messages keep the order
    // the page sent them in, however the tasks that answer them run.
    Call first("ws_send", {{"id", 1}, {"kind", "text"}, {"data", "a"}});
    Call second("ws_send", {{"id", 1}, {"kind", "text"}, {"data", "b"}});
    ASSERT_TRUE(invoke_handler(m.core, first.invoke));
    ASSERT_TRUE(invoke_handler(m.core, second.invoke));
    EXPECT_EQ(receiver.try_pop(), WsOutgoing(WsText{"a"}));
    EXPECT_EQ(receiver.try_pop(), WsOutgoing(WsText{"b"}));
    EXPECT_FALSE(first.resolver->settled());
    while (m.core.runtime.run_ready() > 0) {}
    EXPECT_EQ(first.resolver->value(), json(nullptr));
    EXPECT_EQ(second.resolver->value(), json(nullptr));

    // Once the pump is gone the entry may linger until it removes it; sending then fails.
    { auto gone = std::move(receiver); }
    EXPECT_EQ(m.call("ws_send", {{"id", 1}, {"kind", "text"}, {"data", "x"}})->error(), "socket closed");
    EXPECT_EQ(m.call("ws_close", {{"id", 1}})->value(), json(nullptr));
}

TEST(Dispatch, TransferCancelCancelsOnlyThatTransferAndKeepsItsEntry) {
    Manual m;
    CancelToken a, b;
    register_transfer(m.core.state, "a", a);
    register_transfer(m.core.state, "b", b);
    EXPECT_EQ(m.call("transfer_cancel", {{"id", "a"}})->value(), json(nullptr));
    EXPECT_EQ(m.call("transfer_cancel", {{"id", "never"}})->value(), json(nullptr));
    EXPECT_TRUE(a.cancelled());
    EXPECT_FALSE(b.cancelled());
    EXPECT_EQ(m.core.state.transfers.tokens.count("a"), 1u);

    // A transfer that ends after a newer one took its id leaves the newer entry in place.
    CancelToken newer;
    register_transfer(m.core.state, "b", newer);
    remove_transfer(m.core.state, "b", b);
    ASSERT_EQ(m.core.state.transfers.tokens.count("b"), 1u);
    EXPECT_TRUE(m.core.state.transfers.tokens.at("b").same_as(newer));
    remove_transfer(m.core.state, "b", newer);
    EXPECT_EQ(m.core.state.transfers.tokens.count("b"), 0u);
}

TEST(Dispatch, StreamSetClientIsAlwaysRefused) {
    Manual m;
    for (const char* path : {"", "/usr/bin/moonlight"})
        EXPECT_EQ(m.call("stream_set_client", {{"path", path}})->error(),
                  "forbidden: this build always uses the RI Vidovo viewer that comes with it");
}

TEST(Dispatch, StreamEnvAnswersTheViewerReport) {
    Manual m;
    auto r = m.call("stream_env", json::object());
    ASSERT_TRUE(r->value());
    const json v = *r->value();
    for (const char* key : {"installed", "path", "bundled", "configured", "searched", "can_configure"})
        EXPECT_TRUE(v.contains(key)) << key;
    EXPECT_EQ(v["can_configure"], false);
    EXPECT_LE(v["searched"].size(), 10u);
}

// The desktop's answers may be slow (a child program, a D-Bus round trip): the dispatcher returns
// while the hostname lookup is still held, and the call is settled from the blocking pool after.
TEST(Dispatch, DesktopCommandsDoNotWaitOnTheMainThread) {
    testing::FakeServices fakes;
    fakes.computer_name->hold();
    Core core(CoreOptions{{"ri-vidovo"}, 1}, fakes.services());
    Call c("local_hostname", json::object());
    ASSERT_TRUE(invoke_handler(core, c.invoke));
    ASSERT_TRUE(fakes.computer_name->wait_started());
    EXPECT_FALSE(c.resolver->settled());
    fakes.computer_name->release();
    ASSERT_TRUE(c.resolver->wait());
    EXPECT_EQ(c.resolver->value(), json("fake-host"));
}

TEST(Dispatch, DesktopCommandsReachTheirServices) {
    testing::FakeServices fakes;
    Core core(CoreOptions{{"ri-vidovo"}, 1}, fakes.services());
    auto call = [&](const char* command, json args) {
        Call c(command, std::move(args));
        EXPECT_TRUE(invoke_handler(core, c.invoke));
        EXPECT_TRUE(c.resolver->wait());
        return c.resolver;
    };
    // The cursor's blink is the toolkit's, read where the call is taken (the main thread), never on
    // the blocking pool that waits for the session bus.
    auto facts = json::parse(fakes.facts->record.dump());
    facts["cursor_blink"] = {{"blinks", false}, {"timeout_s", 3}};
    EXPECT_EQ(call("platform_info", json::object())->value(), facts);
    EXPECT_EQ(fakes.facts->blink_read_on(), std::this_thread::get_id());
    // So are the carets' settings, which are changed where the call is taken too.
    EXPECT_EQ(call("carets_still", {{"still", true}})->value(), json(nullptr));
    EXPECT_EQ(call("carets_still", {{"still", false}})->value(), json(nullptr));
    EXPECT_TRUE(call("carets_still", {{"still", "yes"}})->error().value_or("").starts_with("invalid args `still`"));
    ASSERT_EQ(fakes.desktop->carets.size(), 2u);
    EXPECT_EQ(fakes.desktop->carets[0], std::pair(true, std::this_thread::get_id()));
    EXPECT_EQ(fakes.desktop->carets[1], std::pair(false, std::this_thread::get_id()));
    EXPECT_EQ(call("notify_linux", {{"title", "T\n"}, {"body", "a<b"}})->value(), json(nullptr));
    ASSERT_EQ(fakes.notifications->sent().size(), 1u);
    EXPECT_EQ(fakes.notifications->sent()[0].title, "T");
    EXPECT_EQ(fakes.notifications->sent()[0].body, "a&lt;b");
    fakes.notifications->fail_with("no service");
    EXPECT_EQ(call("notify_linux", {{"title", "t"}, {"body", "b"}})->error(), "unavailable: no service");
}

// A notification service that takes calls and never answers them holds one notification at a time:
// the ones behind it give up after their start limit, and the blocking pool stays free for the
// other commands meanwhile, however many notifications the page asks for.
TEST(Dispatch, AHungNotificationServiceHoldsNothingButItsOwnLane) {
    testing::FakeServices fakes;
    Core core(CoreOptions{{"ri-vidovo"}, 1}, fakes.services());
    core.state.timings.notification_start = std::chrono::milliseconds(300);
    fakes.notifications->hold();
    // Whatever fails below, the held sends end before the core does.
    struct Release {
        testing::FakeNotifications& service;
        ~Release() { service.release(); }
    } release{*fakes.notifications};

    std::vector<std::unique_ptr<Call>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<Call>("notify_linux", json{{"title", "t"}, {"body", std::to_string(i)}}));
        ASSERT_TRUE(invoke_handler(core, flood.back()->invoke));
    }
    ASSERT_TRUE(fakes.notifications->wait_sent(1));

    Call info("platform_info", json::object());
    ASSERT_TRUE(invoke_handler(core, info.invoke));
    ASSERT_TRUE(info.resolver->wait(std::chrono::seconds(5))) << "platform_info waited behind the notifications";
    EXPECT_EQ(info.resolver->value()->at("os"), "linux");

    // All but the one the service holds are given up, with a word that says why.
    for (std::size_t i = 1; i < flood.size(); ++i) {
        ASSERT_TRUE(flood[i]->resolver->wait(std::chrono::seconds(10))) << i;
        EXPECT_EQ(flood[i]->resolver->error(),
                  "busy: the desktop's notification service is still busy with earlier notifications");
    }
    EXPECT_EQ(fakes.notifications->sent().size(), 1u);
    fakes.notifications->release();
    ASSERT_TRUE(flood[0]->resolver->wait());
    EXPECT_EQ(flood[0]->resolver->value(), json(nullptr));
}

TEST(Dispatch, TasksRunOnTheWorkers) {
    Core core(CoreOptions{{"ri-vidovo"}});
    Call c("zv_status", json::object());
    ASSERT_TRUE(invoke_handler(core, c.invoke));
    ASSERT_TRUE(c.resolver->wait());
    ASSERT_TRUE(c.resolver->value());
    EXPECT_TRUE(c.resolver->value()->contains("found"));
}

}  // namespace
}  // namespace vidovo
