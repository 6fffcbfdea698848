/*
 * Keeps one signing key per process and hands out copies of it. A load returns the cached key if
 * there is one, otherwise rebuilds it from the stored seed, and only when the store has no entry
 * makes a random seed, which must be stored before the key is cached. Forgetting removes the
 * stored entry and then empties the cache, so the next load creates a new identity.
 */
#include "approver/key.hpp"

#include <sodium.h>

#include <mutex>
#include <optional>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace vidovo {

namespace {

// The key stays empty until a load succeeds, and is read or changed only with the mutex held.
struct KeyCache {
    std::mutex mutex;
    std::optional<SigningKey> key;
};

// Built on the first call, which the language makes thread-safe, so no static initialisation order
// matters.
KeyCache& key_cache() {
    static KeyCache cache;
    return cache;
}

void ensure_sodium() {
    // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so
    // anything from 0 up is accepted.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();  // without a working random source no key may be made
}

Error keychain_error(std::string message) { return make_error("keychain", std::move(message)); }

// The seed from its stored text; the stored entry itself is never changed here.
Result<std::array<unsigned char, 32>> seed_from_text(std::string_view stored) {
    // Trimming keeps a trailing line break in the stored text from counting as corruption.
    auto decoded = base64_decode(trim_space(stored));
    if (!decoded) return keychain_error("stored approver key is corrupt");
    std::string bytes = std::move(decoded).value();
    std::array<unsigned char, 32> seed{};
    const bool fits = bytes.size() == seed.size();
    if (fits) std::copy(bytes.begin(), bytes.end(), seed.begin());
    // Wiped before the length verdict, so the refusal path clears the decoded bytes too.
    sodium_memzero(bytes.data(), bytes.size());
    if (!fits) return keychain_error("stored approver key has the wrong length");
    return seed;
}

}  // namespace

SigningKey::SigningKey(const std::array<unsigned char, 32>& seed) {
    ensure_sodium();
    crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

SigningKey::~SigningKey() { wipe(); }

// The public half stays, so a wiped key can still be identified.
void SigningKey::wipe() { sodium_memzero(secret_.data(), secret_.size()); }

std::string SigningKey::sign(std::string_view message) const {
    std::string signature(crypto_sign_BYTES, '\0');
    // The length output is not needed: a detached signature always fills the 64 bytes reserved
    // above.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_.data());
    return signature;
}

Result<SigningKey> load_approver_key(SecretStore& store) {
    auto& cache = key_cache();
    // Held across the store calls as well, so a slow store makes other loads and drops wait.
    std::lock_guard lock(cache.mutex);
    if (cache.key) return *cache.key;

    const std::string account(approver_seed_account);
    auto stored = store.read(account);
    // A failed read must not pass for an absent entry: the branch below would then write a new
    // seed over the existing one.
    if (!stored) return stored.error();

    std::array<unsigned char, 32> seed{};
    if (stored->has_value()) {
        auto parsed = seed_from_text(**stored);
        sodium_memzero((*stored)->data(), (*stored)->size());
        if (!parsed) return parsed.error();
        seed = *parsed;
        sodium_memzero(parsed->data(), parsed->size());
    } else {
        ensure_sodium();
        randombytes_buf(seed.data(), seed.size());
        std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
        // Stored before it is cached. Otherwise a failed write would leave a key in use that is
        // lost when the process ends.
        auto written = store.write(account, text);
        sodium_memzero(text.data(), text.size());
        if (!written) {
            sodium_memzero(seed.data(), seed.size());
            return written.error();
        }
    }
    cache.key.emplace(seed);
    sodium_memzero(seed.data(), seed.size());
    return *cache.key;
}

ApproverIdentity approver_identity_of(const SigningKey& key) {
    const auto& pub = key.public_key();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    // The hash covers the 32 raw key bytes, not their Base64 text.
    crypto_hash_sha256(digest.data(), pub.data(), pub.size());
    return {base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size())),
            lower_hex(digest.data(), 8)};
}

Result<ApproverIdentity> approver_identity(SecretStore& store) {
    auto key = load_approver_key(store);
    if (!key) return key.error();
    return approver_identity_of(*key);  // the copy wipes itself on the way out
}

nlohmann::ordered_json approver_identity_json(const ApproverIdentity& identity) {
    return {{"pubkey", identity.pubkey}, {"fingerprint", identity.fingerprint}};
}

Status forget_approver_key(SecretStore& store) {
    // The entry goes first, without the lock: a failed delete must leave the cached key usable.
    auto removed = store.remove(std::string(approver_seed_account));
    if (!removed) return removed.error();
    drop_cached_approver_key();
    return success();
}

void drop_cached_approver_key() {
    auto& cache = key_cache();
    // Copies handed out earlier are separate objects and can still sign after this.
    std::lock_guard lock(cache.mutex);
    cache.key.reset();  // the destructor wipes it
}

}  // namespace vidovo
