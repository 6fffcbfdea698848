// The Secret Service store when nothing answers for it (CTest runs this program through
// tests/standins/keyring-run --no-keyring: a session bus without a keyring): clear errors that say
// the keyring did not answer, and a keychain check that answers false.
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "approver/key.hpp"
#include "support/keyring_support.hpp"

namespace vidovo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class NoKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KEYRING_RUN_INNER")) GTEST_SKIP() << "needs tests/standins/keyring-run --no-keyring";
        drop_cached_approver_key();
    }
    LinuxSecretStore store{20s};
};

const std::string hint(keyring_hint);

TEST_F(NoKeyring, EveryOperationFailsWithTheHint) {
    auto read = store.read("probe");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("Couldn't access platform secure storage: ")) << read.error().text();
    EXPECT_TRUE(read.error().message.ends_with("." + hint)) << read.error().text();
    EXPECT_EQ(read.error().kind, "keychain");
    for (const auto& status : {store.write("probe", "x"), store.remove("probe")}) {
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().message.ends_with("." + hint)) << status.error().text();
    }
}

TEST_F(NoKeyring, TheCommandsSayTheKeyringDidNotAnswer) {
    auto core = testing::keyring_core();
    auto call = [&](const char* command) { return testing::call_and_wait(*core, command); };
    EXPECT_EQ(call("keychain_status")->value(), json(false));
    auto info = call("approver_info");
    ASSERT_TRUE(info->error());
    EXPECT_TRUE(info->error()->starts_with("keychain: Couldn't access platform secure storage: ")) << *info->error();
    EXPECT_TRUE(info->error()->ends_with(hint)) << *info->error();
}

TEST(KeyringErrors, TheStoresTextsFollowOneForm) {
    EXPECT_EQ(keyring_error(KeyringFailure::no_access, "no\nanswer").text(),
              "keychain: Couldn't access platform secure storage: no answer. The desktop keyring did not answer (is "
              "it locked?).");
    EXPECT_EQ(keyring_error(KeyringFailure::platform, "").text(),
              "keychain: Platform secure storage failure: unknown error. The desktop keyring did not answer (is it "
              "locked?).");
    EXPECT_EQ(keyring_error(KeyringFailure::not_utf8).text(), "keychain: Data is not UTF-8 encoded.");
}

}  // namespace
}  // namespace vidovo
