// The approver key: one Ed25519 key pair per user of this computer, with which this computer signs
// its decisions on requests waiting on the account's other computers. Its seed lives only in the
// Secret Service (account "approver_seed") and, once read, in this process's cache.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/services.hpp"

namespace vidovo {

// The Secret Service account that holds the key's seed (standard Base64 of 32 bytes).
inline constexpr std::string_view approver_seed_account = "approver_seed";

// A key pair that wipes its secret bytes when it goes away; copies are wiped likewise.
class SigningKey {
public:
    // Derives the pair from a 32-byte seed (RFC 8032).
    explicit SigningKey(const std::array<unsigned char, 32>& seed);
    SigningKey(const SigningKey&) = default;
    SigningKey& operator=(const SigningKey&) = default;
    ~SigningKey();

    const std::array<unsigned char, 32>& public_key() const { return public_; }
    // The 64-byte Ed25519 signature of `message`.
    std::string sign(std::string_view message) const;
    // Overwrites the secret half with zeros; the key cannot sign afterwards.
    void wipe();

private:
    std::array<unsigned char, 64> secret_{};  // seed followed by the public key, as libsodium keeps it
    std::array<unsigned char, 32> public_{};
};

// What the page shows of the key: the public half in standard Base64 (44 characters) and the first
// 8 bytes of its SHA-256 in lower-case hexadecimal (16 characters).
struct ApproverIdentity {
    std::string pubkey;
    std::string fingerprint;
    bool operator==(const ApproverIdentity&) const = default;
};

// A copy of the cached key, reading it from `store` the first time (and creating and storing a new
// one when the store has none). One lock covers the read and the creation, so concurrent first loads
// make one key. Blocking: the blocking pool. Errors: the store's ("keychain: ..."), "keychain: stored
// approver key is corrupt" and "keychain: stored approver key has the wrong length" (the stored
// entry is then left as it is).
Result<SigningKey> load_approver_key(SecretStore& store);

ApproverIdentity approver_identity_of(const SigningKey& key);

// load_approver_key, then its identity.
Result<ApproverIdentity> approver_identity(SecretStore& store);

// {pubkey, fingerprint}, in that order.
nlohmann::ordered_json approver_identity_json(const ApproverIdentity& identity);

// Deletes the stored seed (no entry counts as success) and then empties the cache, wiping it. On a
// failure to delete, the cache keeps the old key. Blocking: the blocking pool.
Status forget_approver_key(SecretStore& store);

// Empties the cache without touching the store (tests start each case from a cold process this way).
void drop_cached_approver_key();

}  // namespace vidovo
