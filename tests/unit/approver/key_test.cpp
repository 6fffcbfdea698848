// The approver key over a credential store: made once, cached, read back, refused when the stored
// text is not a 32-byte seed, and replaced.
#include "approver/key.hpp"

#include <sodium.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/fake_services.hpp"

namespace vidovo {
namespace {

using testing::FakeSecretStore;

// Exercises the approver key's life in a credential store: approver_identity and load_approver_key
// answer from a cache shared by the whole process, otherwise read and decode the stored seed, and
// make and store a new one if there is none. forget_approver_key removes the stored seed and the
// cached key together. Because the cache outlives a single store object, the fixture empties it
// around each test, and tests that must reach the store again drop it themselves.
const std::string account(approver_seed_account);

class ApproverKey : public ::testing::Test {
protected:
    // Each test gets a fresh, empty store, but a key cached by an earlier test would still answer
    // and hide what is in it.
    void SetUp() override { drop_cached_approver_key(); }
    void TearDown() override { drop_cached_approver_key(); }
    FakeSecretStore store;
};

TEST_F(ApproverKey, IsMadeOnceStoredAsBase64AndCachedForTheProcess) {
    auto first = approver_identity(store);
    ASSERT_TRUE(first) << first.error().text();
    // 32 bytes in base64: ten full groups give 40 characters and the two bytes left over give four
    // more, the last being "=".
    EXPECT_EQ(first->pubkey.size(), 44u);
    EXPECT_EQ(first->pubkey.back(), '=');
    EXPECT_EQ(first->fingerprint.size(), 16u);
    EXPECT_EQ(first->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto stored = store.get(account);
    ASSERT_TRUE(stored);
    auto seed = base64_decode(*stored);
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->size(), 32u);

    // A baseline taken after the test's own look into the store, so only the second
    // approver_identity call can change the count.
    const int reads = store.reads();
    auto again = approver_identity(store);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(store.reads(), reads) << "the cached key must answer without asking the store";

    // A cold process reads the same key back from the store.
    drop_cached_approver_key();
    auto reread = approver_identity(store);
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, *first);
}

TEST_F(ApproverKey, ConcurrentFirstLoadsMakeOneKey) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and the vector never moves. A
    // failed load leaves its element empty.
    std::vector<std::string> keys(8);
    for (std::size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] {
            auto id = approver_identity(store);
            if (id) keys[i] = id->pubkey;
        });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys.front());
    // Without this, eight failed loads would pass as eight equal keys.
    EXPECT_FALSE(keys.front().empty());
}

TEST_F(ApproverKey, StoredTextIsTrimmedAndCheckedAndNeverReplacedWhenBad) {
    const std::string seed32 = base64_encode(std::string(32, '\x07'));
    // The seeds of 31 and 33 bytes also encode to 44 characters, just like a good one, so only the
    // decoded length can tell them apart. The two corrupt rows replace or drop the final "=".
    struct Case {
        std::string stored;
        std::string error;  // empty: accepted
    } cases[] = {
        {seed32 + "\n", ""},
        {"  " + seed32, ""},
        {base64_encode(std::string(31, 'a')), "keychain: stored approver key has the wrong length"},
        {base64_encode(std::string(33, 'a')), "keychain: stored approver key has the wrong length"},
        {seed32.substr(0, 43) + "*", "keychain: stored approver key is corrupt"},
        {seed32.substr(0, 43), "keychain: stored approver key is corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // An accepted row leaves its key cached, and the next row would then be answered without
        // its stored text being read.
        drop_cached_approver_key();
        store.put(account, c.stored);
        auto id = approver_identity(store);
        if (c.error.empty()) {
            ASSERT_TRUE(id) << id.error().text();
            std::array<unsigned char, 32> seed{};
            seed.fill(7);
            // The same 32 bytes as in seed32, so the key must come from the stored seed and not
            // from a newly made one.
            EXPECT_EQ(*id, approver_identity_of(SigningKey(seed)));
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().text(), c.error);
            EXPECT_EQ(store.get(account), c.stored) << "a bad entry stays as it is";
        }
    }
}

TEST_F(ApproverKey, StoreFailuresPassUnchangedAndLeaveNothingCached) {
    store.fail_reads(
        make_error("keychain", "Platform secure storage failure: no bus. The desktop keyring did not answer."));
    // The store is empty, yet a failed read must not be taken for a missing entry; otherwise a new
    // key could overwrite one that is merely out of reach.
    auto id = approver_identity(store);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, "keychain");
    store.fail_reads(std::nullopt);

    store.fail_writes(make_error("keychain", "locked"));
    auto unsaved = approver_identity(store);
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error().text(), "keychain: locked");
    EXPECT_FALSE(store.get(account)) << "a key that could not be stored is not used";
    store.fail_writes(std::nullopt);
    // Succeeds once the store works again, so neither of the earlier errors was remembered.
    EXPECT_TRUE(approver_identity(store));
}

TEST_F(ApproverKey, ForgettingMakesANewKeyAndAFailedDeleteKeepsTheOld) {
    auto before = approver_identity(store);
    ASSERT_TRUE(before);

    store.fail_removes(make_error("keychain", "locked"));
    EXPECT_FALSE(forget_approver_key(store));
    // The failed delete must leave the old key in use, since the store still holds it.
    EXPECT_EQ(*approver_identity(store), *before);
    store.fail_removes(std::nullopt);

    ASSERT_TRUE(forget_approver_key(store));
    EXPECT_FALSE(store.get(account));
    auto after = approver_identity(store);
    ASSERT_TRUE(after);
    EXPECT_NE(after->pubkey, before->pubkey);
    // Forgetting when nothing is stored still works and still makes a new key.
    ASSERT_TRUE(forget_approver_key(store));
    // The call before this one removed the last key, so this one finds the store empty.
    ASSERT_TRUE(forget_approver_key(store));
    EXPECT_NE(approver_identity(store)->pubkey, after->pubkey);
}

TEST_F(ApproverKey, SignaturesVerifyWithThePublicHalfAndAWipedKeyIsUseless) {
    auto key = load_approver_key(store);
    ASSERT_TRUE(key);
    const std::string message = "zv-approval-v2|100.101.102.103|a1|deny|false|1|00";
    const std::string sig = key->sign(message);
    // Stops here on a wrong length, because the verify function takes no signature length and
    // always reads 64 bytes.
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                          reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                          key->public_key().data()),
              0);
    SigningKey copy = *key;
    copy.wipe();
    const std::string bad = copy.sign(message);
    EXPECT_NE(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(bad.data()),
                                          reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                          key->public_key().data()),
              0);
    // The cache is untouched by wiping a copy.
    auto fresh = load_approver_key(store);
    // Ed25519 signatures are deterministic, so equal bytes for the same message mean the cached
    // key is still intact.
    EXPECT_EQ(fresh->sign(message), sig);
}

}  // namespace
}  // namespace vidovo
