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

const std::string unreachable = "RI Vidovo could not reach the desktop keyring (it said: ";
const std::string advice =
    "). Check that a keyring (such as GNOME Keyring) runs in this session and is unlocked, then try again.";

TEST_F(NoKeyring, EveryOperationFailsInWordsForThePerson) {
    auto read = store.read("probe");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, "keychain");
    EXPECT_TRUE(read.error().message.starts_with(unreachable)) << read.error().text();
    EXPECT_TRUE(read.error().message.ends_with(advice)) << read.error().text();
    for (const auto& status : {store.write("probe", "x"), store.remove("probe")}) {
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().message.ends_with(advice)) << status.error().text();
    }
}

TEST_F(NoKeyring, TheCommandsSayTheKeyringCouldNotBeReached) {
    auto core = testing::keyring_core();
    auto call = [&](const char* command) { return testing::call_and_wait(*core, command); };
    EXPECT_EQ(call("keychain_status")->value(), json(false));
    auto info = call("approver_info");
    ASSERT_TRUE(info->error());
    EXPECT_TRUE(info->error()->starts_with("keychain: " + unreachable)) << *info->error();
    EXPECT_TRUE(info->error()->ends_with(advice)) << *info->error();
}

TEST(KeyringErrors, EveryFailureIsWordedForThePersonWithTheKeyringsOwnText) {
    const std::pair<Error, std::string> cases[] = {
        {keyring_error(KeyringFailure::no_access, "no\nanswer."),
         "keychain: RI Vidovo could not reach the desktop keyring (it said: no answer). Check that a keyring (such "
         "as GNOME Keyring) runs in this session and is unlocked, then try again."},
        {keyring_error(KeyringFailure::platform, ""),
         "keychain: The desktop keyring could not do this. Try again; if it keeps failing, restart your session's "
         "keyring."},
        {keyring_error(KeyringFailure::no_answer, "5"),
         "keychain: The desktop keyring did not answer within 5 s. Check that it runs and is unlocked, then try "
         "again."},
        {keyring_error(KeyringFailure::locked),
         "keychain: The desktop keyring is locked. Unlock it when it asks (or in your keyring's app), then try "
         "again."},
        {keyring_error(KeyringFailure::not_utf8),
         "keychain: The keyring entry does not hold text, so RI Vidovo left it as it is."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace vidovo
