// The Secret Service store when the keyring takes every call and never answers (CTest runs this
// program through tests/standins/keyring-run --silent-keyring): each call gives up at its own limit
// and says so, and the commands that do not need the keyring keep answering.
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "approver/key.hpp"
#include "platform/secret_store.hpp"
#include "support/keyring_support.hpp"

namespace vidovo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string no_answer =
    "keychain: Couldn't access platform secure storage: no answer within 5 s. The desktop keyring did not answer (is "
    "it locked?).";

class SilentKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KEYRING_RUN_INNER")) GTEST_SKIP() << "needs tests/standins/keyring-run --silent-keyring";
        drop_cached_approver_key();
    }
};

TEST_F(SilentKeyring, TheApproverKeyFailsAtTheAnswerLimitAndNoKeyIsMade) {
    LinuxSecretStore store;  // the application's own limits
    auto key = load_approver_key(store);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), no_answer);
    EXPECT_FALSE(probe_keychain(store));
    auto removed = store.remove("approver_seed");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), no_answer);
}

TEST_F(SilentKeyring, OtherCommandsAnswerWhileKeyringCallsWait) {
    Services services;
    services.secrets = std::make_shared<LinuxSecretStore>();
    auto core = std::make_unique<Core>(CoreOptions{{"ri-vidovo"}, 2}, std::move(services));

    // More keyring calls than the blocking pool has threads, all asked at once.
    std::vector<std::unique_ptr<testing::Call>> keyring_calls;
    for (int i = 0; i < 20; ++i) {
        for (const char* command : {"approver_info", "keychain_status"}) {
            keyring_calls.push_back(std::make_unique<testing::Call>(command, json::object()));
            ASSERT_TRUE(invoke_handler(*core, keyring_calls.back()->invoke));
        }
    }
    const auto folder = std::filesystem::temp_directory_path();
    testing::Call listing("local_list", {{"path", folder.string()}});
    ASSERT_TRUE(invoke_handler(*core, listing.invoke));
    testing::Call wake("wol_send", {{"mac", "AA:BB:CC:DD:EE:FF"}, {"broadcast", "127.0.0.1"}});
    ASSERT_TRUE(invoke_handler(*core, wake.invoke));
    ASSERT_TRUE(listing.resolver->wait(60s));
    ASSERT_TRUE(wake.resolver->wait(60s));
    EXPECT_TRUE(listing.resolver->value()) << listing.resolver->error().value_or("");
    EXPECT_TRUE(wake.resolver->value()) << wake.resolver->error().value_or("");
    // The first keyring call waits its five seconds for the keyring before it can answer.
    EXPECT_FALSE(keyring_calls.front()->resolver->settled()) << "the keyring answered before the other commands";

    // Every keyring call ends with a keyring text: the first at its limit, the others at once when
    // they could not start within it.
    for (const auto& call : keyring_calls) {
        ASSERT_TRUE(call->resolver->wait(60s)) << call->invoke.command;
        if (call->invoke.command == "keychain_status") {
            EXPECT_EQ(call->resolver->value(), json(false));
        } else {
            const std::string error = call->resolver->error().value_or("");
            EXPECT_TRUE(error == no_answer ||
                        error ==
                            "keychain: Couldn't access platform secure storage: an earlier request to the keyring is "
                            "still waiting for its answer. The desktop keyring did not answer (is it locked?).")
                << error;
        }
    }
}

}  // namespace
}  // namespace vidovo
