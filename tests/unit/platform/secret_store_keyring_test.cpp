// The Secret Service store against a real gnome-keyring on a private session bus (CTest runs this
// program through tests/standins/keyring-run): entries written, read back, replaced and removed, the
// approver key kept there, and what another program left under our names.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "approver/key.hpp"
#include "base/base64.hpp"
#include "platform/secret_store.hpp"
#include "programs/child.hpp"
#include "support/keyring_support.hpp"

namespace vidovo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Run by keyring-run, which points the session bus at a keyring of the test's own.
bool in_private_keyring() { return std::getenv("KEYRING_RUN_INNER") != nullptr; }

// What `secret-tool`, another client of the same keyring, finds under our attributes.
std::optional<std::string> lookup_with_secret_tool(const std::string& account) {
    const auto tool = find_in_path("secret-tool");
    if (!tool) return std::nullopt;
    auto run = run_child_blocking(*tool, {"lookup", "service", "dir.ud.idovez", "account", account}, 20s);
    if (!run || run->exit_code != 0) return std::nullopt;
    return run->out;
}

// A call of the keyring's own D-Bus interface through `gdbus`, as another client would make it;
// answers its printed reply.
std::string secret_service_call(const std::string& method, std::vector<std::string> args) {
    const auto tool = find_in_path("gdbus");
    if (!tool) return "no gdbus";
    std::vector<std::string> argv = {"call",          "--session",
                                     "--dest",        "org.freedesktop.secrets",
                                     "--object-path", "/org/freedesktop/secrets",
                                     "--method",      "org.freedesktop.Secret.Service." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_child_blocking(*tool, argv, 20s);
    if (!run || run->exit_code != 0) return "failed";
    return run->out;
}

// How many items, locked or not, hold the approver key.
std::size_t approver_items() {
    const std::string reply =
        secret_service_call("SearchItems", {"{'service': 'dir.ud.idovez', 'account': 'approver_seed'}"});
    std::size_t count = 0;
    for (auto at = reply.find("/collection/"); at != std::string::npos; at = reply.find("/collection/", at + 1))
        ++count;
    return count;
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_keyring()) GTEST_SKIP() << "needs tests/standins/keyring-run";
        drop_cached_approver_key();
    }
    void TearDown() override {
        drop_cached_approver_key();
        for (const char* account : {"approver_seed", "probe", "entry-a", "entry-b"}) (void)store.remove(account);
    }
    LinuxSecretStore store{20s};
};

TEST_F(Keyring, EntriesAreWrittenReadReplacedAndRemovedByAccount) {
    auto absent = store.read("entry-a");
    ASSERT_TRUE(absent) << absent.error().text();
    EXPECT_FALSE(absent->has_value());

    ASSERT_TRUE(store.write("entry-a", "first \xc3\xa9"));
    ASSERT_TRUE(store.write("entry-b", "other"));
    EXPECT_EQ(store.read("entry-a").value(), "first \xc3\xa9");
    EXPECT_EQ(lookup_with_secret_tool("entry-a"), "first \xc3\xa9") << "stored under other attributes";

    ASSERT_TRUE(store.write("entry-a", "second"));
    EXPECT_EQ(store.read("entry-a").value(), "second");
    EXPECT_EQ(store.read("entry-b").value(), "other");

    ASSERT_TRUE(store.remove("entry-a"));
    EXPECT_FALSE(store.read("entry-a").value().has_value());
    EXPECT_TRUE(store.remove("entry-a")) << "no entry counts as removed";
    EXPECT_EQ(store.read("entry-b").value(), "other");
}

TEST_F(Keyring, ASecretThatIsNotTextIsReportedAndLeftAlone) {
    // Stored by another program under the approver key's names: the key must not be replaced.
    ASSERT_EQ(std::system("printf '\\377\\376' | secret-tool store --label=x service dir.ud.idovez account "
                          "approver_seed"),
              0);
    auto read = store.read("approver_seed");
    ASSERT_FALSE(read);
    const std::string not_text = "keychain: Data is not UTF-8 encoded.";
    EXPECT_EQ(read.error().text(), not_text);
    auto key = load_approver_key(store);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), not_text);
    EXPECT_EQ(lookup_with_secret_tool("approver_seed"), std::string("\xff\xfe"));
}

TEST_F(Keyring, TheApproverKeyIsMadeStoredReadBackAndReplaced) {
    auto made = approver_identity(store);
    ASSERT_TRUE(made) << made.error().text();
    auto stored = lookup_with_secret_tool("approver_seed");
    ASSERT_TRUE(stored);
    auto seed = base64_decode(*stored);
    ASSERT_TRUE(seed) << "stored as standard Base64";
    EXPECT_EQ(seed->size(), 32u);

    // A process that starts later finds the same key.
    drop_cached_approver_key();
    LinuxSecretStore later{20s};
    auto reread = approver_identity(later);
    ASSERT_TRUE(reread) << reread.error().text();
    EXPECT_EQ(*reread, *made);

    ASSERT_TRUE(forget_approver_key(store));
    EXPECT_FALSE(lookup_with_secret_tool("approver_seed"));
    auto replaced = approver_identity(store);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->pubkey, made->pubkey);
    drop_cached_approver_key();
    EXPECT_EQ(approver_identity(store).value(), *replaced);
}

TEST_F(Keyring, ALockedKeyIsNeverReplacedByASecondOne) {
    auto made = approver_identity(store);
    ASSERT_TRUE(made) << made.error().text();
    drop_cached_approver_key();
    // The key's collection is locked and another, unlocked one is the default: a lookup that skips
    // locked entries would find none and store a second key there.
    ASSERT_NE(secret_service_call("SetAlias", {"default", "/org/freedesktop/secrets/collection/session"}), "failed");
    ASSERT_NE(secret_service_call("Lock", {"['/org/freedesktop/secrets/collection/login']"}), "failed");

    // Nobody can answer the unlock prompt here (no prompter on this bus): the keyring dismisses it,
    // and that is the answer.
    LinuxSecretStore locked{5s, 5s};
    auto key = approver_identity(locked);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(),
              "keychain: Couldn't access platform secure storage: the unlock prompt was dismissed. The desktop keyring "
              "did not answer (is it locked?).");
    EXPECT_EQ(approver_items(), 1u);
    EXPECT_FALSE(forget_approver_key(locked)) << "a locked entry is not gone";
    EXPECT_EQ(approver_items(), 1u);
}

// A keyring with no default keyring (the login keyring deleted, or never made) is asked to make one,
// which asks the person for its password; nobody can answer here (no prompter on this bus), so the
// key cannot be kept, and the failure names that prompt rather than the object the keyring missed.
TEST_F(Keyring, AKeyringWithoutADefaultKeyringSaysItsPromptWasDismissed) {
    ASSERT_NE(secret_service_call("ReadAlias", {"default"}), "failed");
    const std::string deleted = [] {
        const auto tool = find_in_path("gdbus");
        if (!tool) return std::string("no gdbus");
        auto run = run_child_blocking(
            *tool,
            {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
             "/org/freedesktop/secrets/collection/login", "--method", "org.freedesktop.Secret.Collection.Delete"},
            20s);
        return run && run->exit_code == 0 ? run->out : std::string("failed");
    }();
    ASSERT_NE(deleted, "failed");
    ASSERT_EQ(secret_service_call("ReadAlias", {"default"}), "(objectpath '/',)\n");

    auto key = load_approver_key(store);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(),
              "keychain: Couldn't access platform secure storage: the prompt to make a default keyring was dismissed. "
              "The desktop keyring did not answer (is it locked?).");
    EXPECT_EQ(approver_items(), 0u);
    EXPECT_EQ(secret_service_call("ReadAlias", {"default"}), "(objectpath '/',)\n");
}

TEST_F(Keyring, TheCommandsReachTheKeyringFromTheRuntime) {
    auto core = testing::keyring_core();
    auto call = [&](const char* command) { return testing::call_and_wait(*core, command); };
    auto status = call("keychain_status");
    EXPECT_EQ(status->value(), json(true)) << status->error().value_or("");
    EXPECT_FALSE(store.read("probe").value().has_value()) << "the check must not write its probe";

    auto info = call("approver_info");
    ASSERT_TRUE(info->value()) << info->error().value_or("");
    EXPECT_EQ((*info->value())["pubkey"], approver_identity(store).value().pubkey);
}

}  // namespace
}  // namespace vidovo
