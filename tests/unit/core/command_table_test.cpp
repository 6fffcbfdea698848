// The command table's promises, shown with commands of its own: arguments are read before any work
// starts, and a body that throws fails only its own call.
#include "core/command_table.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "support/fakes.hpp"

namespace vidovo {
namespace {

using testing::Call;
using json = nlohmann::json;

// fields() lists the members in the order they are read: n comes before onEvent, so a bad n ends
// the reading before a channel is built.
struct CountArgs {
    std::uint64_t n = 0;
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("n", &CountArgs::n),
                          arg::channel(
                              "onEvent", &CountArgs::on_event, +[](const std::string& failure) {
                                  // Turns a failure text into the closing message of the channel:
                                  // "no room" becomes {"ended": "no room"}.
                                  return shell::Value{{"ended", failure}};
                              })};
    }
};

// Commands that count the bodies that started and the ones that throw, before or after a suspension.
struct Probe {
    // Raised inside the two counting bodies, so a value of 0 after a dispatch shows that neither
    // was entered. The throwing commands leave it alone.
    int started = 0;

    // The counting bodies capture this, so a Probe has to stay where it was built and outlive the
    // tasks started from its table.
    CommandTable table{{
        sync_command<CountArgs>("count_now",
                                [this](Core&, const CountArgs& a) -> Answer {
                                    ++started;
                                    return shell::Value(a.n);
                                }),
        async_command<CountArgs>("count_later",
                                 [this](Core&, CountArgs a) -> Task {
                                     // A coroutine lambda keeps its parameters in its own frame
                                     // but not its captures. Taking the arguments by value
                                     // therefore keeps n and the channel alive across the run,
                                     // whereas started is reached through the closure.
                                     ++started;
                                     a.on_event->send(shell::Value(a.n));
                                     co_return shell::Value(a.n);
                                 }),
        sync_command<NoArgs>("throw_now", [](Core&, const NoArgs&) -> Answer { throw std::runtime_error("boom"); }),
        sync_command<NoArgs>("throw_other", [](Core&, const NoArgs&) -> Answer { throw 7; }),
        async_command<NoArgs>("throw_first",
                              [](Core&, NoArgs) -> Task {
                                  // The co_return below is not reached, but it makes the lambda a
                                  // coroutine: the exception then comes out of the running task
                                  // and not out of the call that creates it.
                                  throw std::logic_error("before any wait");
                                  co_return shell::Value(nullptr);
                              }),
        async_command<NoArgs>("throw_later",
                              [](Core&, NoArgs) -> Task {
                                  // Goes back through the executor's queue once, so the throw
                                  // happens in a later turn than the one that started the task.
                                  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                                  throw std::out_of_range("after a wait");
                              }),
    }};
};

// A core whose runtime has no workers: tasks move only when the test runs them.
struct Manual {
    Core core{CoreOptions{{"ri-vidovo"}, 0}};
    Probe probe;

    // Dispatches and then drains the runtime, so a task that waits for nothing outside has settled
    // its resolver on return. Dispatch is expected to return true even for bad arguments, because
    // their error arrives through the resolver.
    std::shared_ptr<testing::FakeResolver> call(const std::string& command, json args) {
        Call c(command, std::move(args));
        EXPECT_TRUE(probe.table.dispatch(core, c.invoke));
        run();
        return c.resolver;
    }
    void run() {
        // Repeats until a pass finds nothing ready, since a handler can queue another one, as
        // throw_later does.
        while (core.runtime.run_ready() > 0) {}
    }
};

// Runs the same bad input through a sync and an async command, which have to answer with the same
// text.
TEST(CommandTable, ABadArgumentStartsNoWork) {
    Manual m;
    for (const char* command : {"count_now", "count_later"}) {
        const std::vector<std::pair<json, std::string>> bad{
            {json::object(), "missing required key n"},
            {{{"n", "x"}, {"onEvent", "__CHANNEL__:1"}}, "invalid type: string \"x\", expected u64"},
            {{{"n", -1}, {"onEvent", "__CHANNEL__:1"}}, "invalid value: integer `-1`, expected u64"},
        };
        for (const auto& [args, reason] : bad) {
            // Built by hand instead of through m.call, because the channels of the Call are
            // checked as well as its resolver.
            Call c(command, args);
            ASSERT_TRUE(m.probe.table.dispatch(m.core, c.invoke));
            m.run();
            EXPECT_EQ(c.resolver->error(), "invalid args `n` for command `" + std::string(command) + "`: " + reason);
            EXPECT_TRUE(c.channels->empty()) << "no channel is made once an earlier argument failed";
        }
        // Here n is good, so reading gets as far as the channel and the error is about "7", which
        // lacks the prefix.
        auto r = m.call(command, {{"n", 3}, {"onEvent", "7"}});
        EXPECT_EQ(r->error(), "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format");
    }
    // Checked after both commands, so it covers eight refused calls: three bad values of n and one
    // bad channel for each.
    EXPECT_EQ(m.probe.started, 0);
}

TEST(CommandTable, ATaskGetsArgumentsReadOnTheDispatchingThread) {
    Manual m;
    Call c("count_later", {{"n", 5}, {"onEvent", "__CHANNEL__:2"}});
    // Dispatched without m.call, which would also run the task and hide the state between dispatch
    // and start that is checked next.
    ASSERT_TRUE(m.probe.table.dispatch(m.core, c.invoke));
    // Read and the channel built, with the message that ends it, but nothing run yet.
    ASSERT_EQ(c.channels->count(2), 1u);
    EXPECT_EQ(c.channels->at(2)->last_message("no room"), (json{{"ended", "no room"}}));
    EXPECT_EQ(m.probe.started, 0);
    EXPECT_FALSE(c.resolver->settled());
    // What the page sends later cannot change what the task got.
    c.invoke.args["n"] = "changed";
    m.run();
    EXPECT_EQ(c.resolver->value(), json(5));
    // The closing message built above was not sent, so the list holds just the 5 from the body.
    EXPECT_EQ(c.channels->at(2)->messages(), std::vector<json>{json(5)});
    EXPECT_EQ(m.probe.started, 1);
}

TEST(CommandTable, AnExceptionEscapingABodyRejectsOnlyItsCall) {
    Manual m;
    // throw_other throws the int 7, which has no what() text, hence the fixed wording for it.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"throw_now", "internal: boom"},
        {"throw_other", "internal: unknown exception"},
        {"throw_first", "internal: before any wait"},
        {"throw_later", "internal: after a wait"},
    };
    for (const auto& [command, error] : cases) {
        ::testing::internal::CaptureStderr();
        auto r = m.call(command, json::object());
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r->error(), error);
        // One settlement per call: the rejection must not be followed by a second answer.
        EXPECT_EQ(r->settled_count(), 1) << command;
        EXPECT_NE(logged.find(std::string("command ") + command + " failed: "), std::string::npos) << logged;
    }
    // The same runtime keeps answering, both this table and the application's.
    EXPECT_EQ(m.call("count_later", {{"n", 1}, {"onEvent", "__CHANNEL__:1"}})->value(), json(1));
    Call close("ws_close", {{"id", 7}});
    ASSERT_TRUE(invoke_handler(m.core, close.invoke));
    // Read without running the runtime, which has no workers here, so ws_close has to settle
    // before invoke_handler returns.
    EXPECT_EQ(close.resolver->value(), json(nullptr));
}

TEST(CommandTable, AThrowingTaskLeavesTheWorkersRunning) {
    Core core(CoreOptions{{"ri-vidovo"}, 2});
    Probe probe;
    for (const char* command : {"throw_first", "throw_later"}) {
        ::testing::internal::CaptureStderr();
        Call c(command, json::object());
        ASSERT_TRUE(probe.table.dispatch(core, c.invoke));
        ASSERT_TRUE(c.resolver->wait());
        ::testing::internal::GetCapturedStderr();
        // Just the prefix is compared, as the full texts are pinned by the test above.
        EXPECT_TRUE(c.resolver->error()->starts_with("internal: ")) << *c.resolver->error();
    }
    Call after("count_later", {{"n", 9}, {"onEvent", "__CHANNEL__:1"}});
    ASSERT_TRUE(probe.table.dispatch(core, after.invoke));
    ASSERT_TRUE(after.resolver->wait());
    EXPECT_EQ(after.resolver->value(), json(9));
    // probe is declared after core and so destroyed first; stopping here ends the workers'
    // activity while the table still exists.
    core.runtime.stop();
}

}  // namespace
}  // namespace vidovo
