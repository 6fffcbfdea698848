// Stream host setup on Linux: RI Vidovo is a stream viewer only, so both commands answer so and
// ask, write and start nothing.
#include "stream/setup.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "support/fake_services.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared byte for byte with dump(), so the text has no spaces and keeps the keys in the order
// they are sent. Sorted keys would put address first and fail.
const std::string status_text =
    R"({"os":"linux","state":"unsupported","address":null,"holders":[],"message":"RI Vidovo on Linux is a stream )"
    R"(viewer only. It does not install the stream host, so it cannot set up streaming from this computer to your )"
    R"(other computers."})";

TEST(StreamSetup, TheStatusSaysThisComputerIsAViewerOnly) {
    EXPECT_EQ(stream_setup_status().dump(), status_text);
    EXPECT_EQ(stream_setup_status(), stream_setup_status());
}

TEST(StreamSetup, EnablingAnswersTheSameEveryTimeAndIsBusyOnlyWhileAnotherCallRuns) {
    // The answer nests the whole status and repeats its sentence as its own message, so a change
    // of that sentence has to be made in both literals.
    const std::string enabled = R"({"ok":false,"status":)" + status_text +
                                R"(,"message":"RI Vidovo on Linux is a stream viewer only. It does not install the )"
                                R"(stream host, so it cannot set up streaming from this computer to your other )"
                                R"(computers.","note":null})";
    // The second round would answer busy if the first call returned without clearing its running
    // flag.
    for (int i = 0; i < 2; ++i) {
        auto answer = stream_setup_enable();
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->dump(), enabled) << "call " << i;
    }
    {
        // The guard holds the running flag until the closing brace, so the call after this block
        // has to succeed again.
        StreamSetupBusyForTest running;
        auto busy = stream_setup_enable();
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().text(), "busy: streaming setup is already running");
    }
    EXPECT_TRUE(stream_setup_enable()) << "the flag stays set after the busy answer";
}

// Through the page's commands: no dialog, no file, no child.
TEST(StreamSetup, TheCommandsAskWriteAndStartNothing) {
    leaf_test::TempDir home;
    // Both variables point into the empty temporary folder before Core is built. The .config
    // folder is deliberately not created, because the check below wants the home folder wholly
    // empty.
    leaf_test::ScopedEnv home_env("HOME", home.path().string());
    leaf_test::ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / ".config").string());
    testing::FakeServices fakes;
    Core core(CoreOptions{{"ri-vidovo"}, 1}, fakes.services());
    for (const char* command : {"stream_setup_status", "stream_setup_enable", "stream_setup_enable"}) {
        testing::Call call(command, json::object());
        ASSERT_TRUE(invoke_handler(core, call.invoke));
        ASSERT_TRUE(call.resolver->wait()) << command;
        ASSERT_TRUE(call.resolver->value()) << command << ": " << call.resolver->error().value_or("");
    }
    EXPECT_TRUE(fakes.confirm->asked().empty());
    EXPECT_TRUE(fs::is_empty(home.path())) << "something was written under the home folder";
    // With no children at all waitpid answers -1. A child still running would give 0, and one that
    // has exited but was not collected would give its pid.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was started";
}

}  // namespace
}  // namespace vidovo
