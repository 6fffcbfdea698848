// The Secret Service store when nothing answers for it (CTest runs this program through
// tests/standins/keyring-run --no-keyring: a session bus without a keyring): errors that say the
// keyring could not be reached, in the system's own words, and a keychain check that answers false.
#include <cstdlib>

#include <gtest/gtest.h>

#include "approver/key.hpp"
#include "platform/secret_store.hpp"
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

// What the person reads: the store's description with the system's own text (without the D-Bus
// error's name, which goes to standard error with it), then the hint that the keyring did not answer.
void expect_unreachable(const std::string& text) {
    const std::string head = "keychain: Couldn't access platform secure storage: ";
    const std::string hint = ". The desktop keyring did not answer (is it locked?).";
    ASSERT_GT(text.size(), head.size() + hint.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_EQ(text.substr(text.size() - hint.size()), hint) << text;
    const std::string said = text.substr(head.size(), text.size() - head.size() - hint.size());
    EXPECT_NE(said, "unknown error") << "the system's own text is kept";
    EXPECT_EQ(said.find("GDBus.Error"), std::string::npos) << said;
}

TEST_F(NoKeyring, EveryOperationFailsWithTheSystemsOwnText) {
    ::testing::internal::CaptureStderr();
    auto read = store.read("probe");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(read);
    expect_unreachable(read.error().text());
    EXPECT_NE(logged.find("keyring: "), std::string::npos) << "the keyring's whole error is kept for whoever looks";
    for (const auto& status : {store.write("probe", "x"), store.remove("probe")}) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), read.error().text());
    }
}

TEST_F(NoKeyring, TheCommandsSayTheKeyringCouldNotBeReached) {
    auto core = testing::keyring_core();
    auto call = [&](const char* command) { return testing::call_and_wait(*core, command); };
    EXPECT_EQ(call("keychain_status")->value(), json(false));
    auto info = call("approver_info");
    expect_unreachable(info->error().value_or(""));
}

// "<description>.<hint>": the system's text inside the description, cleaned, cut and without a full
// stop of its own; the hint only where the keyring did not answer or refused access.
TEST(KeyringErrors, EachFailureIsTheStoresDescriptionThenTheHint) {
    const std::string hint = " The desktop keyring did not answer (is it locked?).";
    const std::pair<Error, std::string> cases[] = {
        {keyring_error(KeyringFailure::platform, "Cannot create an item in a locked collection."),
         "keychain: Platform secure storage failure: Cannot create an item in a locked collection." + hint},
        {keyring_error(KeyringFailure::no_access, "no answer within 5 s"),
         "keychain: Couldn't access platform secure storage: no answer within 5 s." + hint},
        {keyring_error(KeyringFailure::no_access, "the unlock\nprompt\twas dismissed"),
         "keychain: Couldn't access platform secure storage: the unlock prompt was dismissed." + hint},
        {keyring_error(KeyringFailure::platform), "keychain: Platform secure storage failure: unknown error." + hint},
        {keyring_error(KeyringFailure::platform, std::string(400, 'x')),
         "keychain: Platform secure storage failure: " + std::string(299, 'x') + "\u2026." + hint},
        {keyring_error(KeyringFailure::not_utf8), "keychain: Data is not UTF-8 encoded."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace vidovo
