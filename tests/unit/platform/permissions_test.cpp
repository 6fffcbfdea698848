// The privacy permissions on Linux: the microphone status is unknown, and the three requests
// answer an honest "unsupported" without sending, starting or opening anything.
#include "platform/permissions.hpp"

#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "support/descriptor_support.hpp"
#include "support/fake_services.hpp"
#include "support/fakes.hpp"

namespace vidovo {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What this process's descriptors point at (sockets show as "socket:[inode]").
std::multiset<std::string> open_descriptors() {
    // A multiset, so that two descriptors with the same target count twice.
    std::multiset<std::string> targets;
    for (const auto& [fd, target] : descriptor_test::descriptor_targets())
        if (!target.empty()) targets.insert(target);
    return targets;
}

// Only sockets are compared before and after, so a file or pipe opened meanwhile does not fail the
// test.
std::size_t sockets_in(const std::multiset<std::string>& fds) {
    return static_cast<std::size_t>(
        std::count_if(fds.begin(), fds.end(), [](const std::string& t) { return t.starts_with("socket:"); }));
}

TEST(Permissions, AnswersThroughThePageCommandsWithoutActing) {
    // Declared before the core, so the fakes are destroyed after the core that uses their
    // services.
    testing::FakeServices fakes;
    Core core(CoreOptions{{"ri-vidovo"}, 1}, fakes.services());
    // Sends one command as the page would and waits for its answer before handing back the
    // resolver, so callers can read `value()` or `error()` at once.
    auto call = [&](const char* command, json args) {
        testing::Call c(command, std::move(args));
        EXPECT_TRUE(invoke_handler(core, c.invoke));
        EXPECT_TRUE(c.resolver->wait()) << command;
        return c.resolver;
    };
    // Taken once the core exists, so sockets opened while building it are not blamed on the
    // commands.
    const auto before = open_descriptors();

    EXPECT_EQ(call("microphone_status", json::object())->value(), json("unknown"));
    const struct {
        const char* command;
        json args;
        const char* error;
    } refusals[] = {
        {"microphone_request", json::object(),
         "unsupported: Linux has no microphone permission for RI Vidovo to ask for"},
        {"local_network_request", json::object(),
         "unsupported: Linux has no Local Network permission for RI Vidovo to ask for"},
        {"open_privacy_pane",
         {{"pane", "Screen Recording"}},
         "unsupported: Linux has no privacy settings pane to open"},
        {"open_privacy_pane", {{"pane", ""}}, "unsupported: Linux has no privacy settings pane to open"},
    };
    // The pane's name makes no difference: "Screen Recording" and "" get the same refusal. Only a
    // missing key, tried next, fails earlier, while the arguments are read.
    for (const auto& r : refusals) EXPECT_EQ(call(r.command, r.args)->error(), r.error) << r.command;
    EXPECT_EQ(call("open_privacy_pane", json::object())->error(),
              "invalid args `pane` for command `open_privacy_pane`: missing required key pane");

    EXPECT_TRUE(fakes.desktop->opened.empty()) << "a URL was opened";
    // -1 means this process has no child at all; a child still running would give 0, and one that
    // has ended would give its pid.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a program was started";
    EXPECT_EQ(sockets_in(open_descriptors()), sockets_in(before)) << "a socket was opened";
}

}  // namespace
}  // namespace vidovo
