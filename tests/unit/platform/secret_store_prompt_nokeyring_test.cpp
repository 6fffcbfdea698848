// The Secret Service store against a keyring that answers its search and then hangs, or asks the
// person through an unlock prompt (tests/standins/keyring-standin, on the private session bus that
// keyring-run --no-keyring gives this program): calls queued behind a hung one are answered at the
// lane's own limit, the keychain check counts a keyring that waits at its prompt as usable, and a
// cancelled prompt reads as dismissed.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "approver/key.hpp"
#include "platform/secret_store.hpp"
#include "support/keyring_support.hpp"

namespace vidovo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string busy =
    "keychain: Couldn't access platform secure storage: an earlier request to the keyring is still waiting for its "
    "answer. The desktop keyring did not answer (is it locked?).";
const std::string prompting =
    "keychain: Couldn't access platform secure storage: the keyring is waiting for its unlock prompt to be answered. "
    "The desktop keyring did not answer (is it locked?).";
const std::string dismissed =
    "keychain: Couldn't access platform secure storage: the unlock prompt was dismissed. The desktop keyring did not "
    "answer (is it locked?).";
const std::string unanswered =
    "keychain: Couldn't access platform secure storage: the unlock prompt was not answered within 20 s. The desktop "
    "keyring did not answer (is it locked?).";

class PromptingKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KEYRING_RUN_INNER")) GTEST_SKIP() << "needs tests/standins/keyring-run --no-keyring";
        drop_cached_approver_key();
    }
    void TearDown() override { drop_cached_approver_key(); }
};

struct Hang {
    const char* scenario;
    const char* hung_at;             // the call the keyring received and holds
    bool usable;                     // what the keychain check answers meanwhile
    const std::string* queued_text;  // what the other keyring calls answer meanwhile
};

// Each call waits for the keyring far longer than the lane lets a call wait for its turn: the calls
// behind it must be answered while it still waits, not after it.
TEST_F(PromptingKeyring, CallsBehindAHungOneAreAnsweredAtTheLanesLimit) {
    const Hang hangs[] = {
        {"unlock-hangs", "Service.Unlock", false, &busy},
        {"store-hangs", "Collection.CreateItem", false, &busy},
        {"prompt-open", "Prompt.Prompt", true, &prompting},
    };
    for (const auto& hang : hangs) {
        SCOPED_TRACE(hang.scenario);
        drop_cached_approver_key();
        testing::KeyringStandin keyring(hang.scenario);
        ASSERT_TRUE(keyring.ready());
        auto core = testing::keyring_core(std::make_shared<LinuxSecretStore>(20s, 20s));

        testing::Call first("approver_info", json::object());
        ASSERT_TRUE(invoke_handler(*core, first.invoke));
        ASSERT_TRUE(keyring.wait_for_call(hang.hung_at));

        std::vector<std::unique_ptr<testing::Call>> queued;
        for (int i = 0; i < 3; ++i) {
            for (const char* command : {"approver_info", "keychain_status"}) {
                queued.push_back(std::make_unique<testing::Call>(command, json::object()));
                ASSERT_TRUE(invoke_handler(*core, queued.back()->invoke));
            }
        }
        for (const auto& call : queued) {
            ASSERT_TRUE(call->resolver->wait(30s)) << call->invoke.command;
            if (call->invoke.command == "keychain_status")
                EXPECT_EQ(call->resolver->value(), json(hang.usable));
            else
                EXPECT_EQ(call->resolver->error().value_or(""), *hang.queued_text);
        }
        EXPECT_FALSE(first.resolver->settled()) << "the queued calls waited for the hung one";

        ASSERT_TRUE(first.resolver->wait(60s));
        if (std::string(hang.scenario) == "prompt-open") {
            // Nobody answered the prompt: it is dismissed rather than left on the screen.
            EXPECT_EQ(first.resolver->error().value_or(""), unanswered);
            EXPECT_TRUE(keyring.wait_for_call("Prompt.Dismiss")) << keyring.log();
        } else {
            EXPECT_EQ(first.resolver->error().value_or(""),
                      "keychain: Couldn't access platform secure storage: no answer within 20 s. The desktop keyring "
                      "did not answer (is it locked?).");
        }
    }
}

TEST_F(PromptingKeyring, ACancelledUnlockPromptReadsAsDismissed) {
    testing::KeyringStandin keyring("prompt-cancelled");
    ASSERT_TRUE(keyring.ready());
    LinuxSecretStore store;
    auto read = store.read("approver_seed");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), dismissed);
    auto removed = store.remove("approver_seed");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), dismissed);
    EXPECT_FALSE(store.prompting());

    auto core = testing::keyring_core();
    auto info = testing::call_and_wait(*core, "approver_info");
    EXPECT_EQ(info->error().value_or(""), dismissed);
    EXPECT_EQ(keyring.log().find("Collection.CreateItem"), std::string::npos) << "a second key was made";
}

TEST_F(PromptingKeyring, AKeyUnlockedThroughThePromptIsRead) {
    testing::KeyringStandin keyring("prompt-unlocks");
    ASSERT_TRUE(keyring.ready());
    LinuxSecretStore store;
    auto read = store.read("approver_seed");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->value_or(""), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_NE(keyring.log().find("Prompt.Prompt"), std::string::npos);
}

}  // namespace
}  // namespace vidovo
