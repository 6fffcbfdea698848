// The Secret Service store when nothing answers for it (CTest runs this program through
// tests/standins/keyring-run --no-keyring: a session bus without a keyring): clear errors that say
// the keyring could not be reached, and a keychain check that answers false.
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

// What the person reads: what went wrong and what to do, never the D-Bus error behind it (that goes
// to standard error).
const std::string unreachable =
    "keychain: RI Vidovo could not reach the desktop keyring. Check that a keyring (such as GNOME Keyring) runs in "
    "this session and is unlocked, then try again.";

TEST_F(NoKeyring, EveryOperationFailsInWordsForThePerson) {
    ::testing::internal::CaptureStderr();
    auto read = store.read("probe");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), unreachable);
    EXPECT_NE(logged.find("keyring: "), std::string::npos) << "the keyring's own text is kept for whoever looks";
    for (const auto& status : {store.write("probe", "x"), store.remove("probe")}) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), unreachable);
    }
}

TEST_F(NoKeyring, TheCommandsSayTheKeyringCouldNotBeReached) {
    auto core = testing::keyring_core();
    auto call = [&](const char* command) { return testing::call_and_wait(*core, command); };
    EXPECT_EQ(call("keychain_status")->value(), json(false));
    auto info = call("approver_info");
    EXPECT_EQ(info->error().value_or(""), unreachable);
}

TEST(KeyringErrors, EveryFailureSaysWhatWentWrongAndWhatToDo) {
    const std::pair<Error, std::string> cases[] = {
        {keyring_error(KeyringFailure::platform),
         "keychain: The desktop keyring could not do this. Try again; if it keeps failing, restart your session's "
         "keyring."},
        {keyring_error(KeyringFailure::no_answer, "5"),
         "keychain: The desktop keyring did not answer within 5 s. Check that it runs and is unlocked, then try "
         "again."},
        {keyring_error(KeyringFailure::locked),
         "keychain: The desktop keyring is locked. Unlock it when it asks (or in your keyring's app), then try "
         "again."},
        {keyring_error(KeyringFailure::no_default),
         "keychain: The desktop keyring has no default keyring to keep the key in, and none was made (its prompt was "
         "cancelled or could not be shown). Try again and choose a password for it when asked, or create one in your "
         "keyring's app."},
        {keyring_error(KeyringFailure::not_utf8),
         "keychain: The keyring entry does not hold text, so RI Vidovo left it as it is."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace vidovo
