// The application's secrets in the desktop keyring, through the Secret Service (libsecret). There
// is deliberately no fallback to a plain file: a secret that cannot go to the keyring is not kept.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/services.hpp"

namespace vidovo {

// The "service" attribute of every item; the "account" attribute names the entry.
inline constexpr std::string_view secret_service_name = "dir.ud.idovez";

// Added to every failure in which the keyring did not answer or refused access.
inline constexpr std::string_view keyring_hint = " The desktop keyring did not answer (is it locked?).";

// Items with the attributes service = "dir.ud.idovez" and account = <account>, text secrets.
// Every call is bounded by `limit` (an unlock prompt of the desktop may be part of it); past it the
// call is cancelled and reported as no access. Blocking: the blocking pool only, never the GTK
// thread. Errors are Errors of kind "keychain" whose message is "<description>.<hint>".
class LinuxSecretStore : public SecretStore {
public:
    explicit LinuxSecretStore(std::chrono::milliseconds limit = std::chrono::seconds(60)) : limit_(limit) {}
    Result<std::optional<std::string>> read(const std::string& account) override;
    Status write(const std::string& account, const std::string& secret) override;
    Status remove(const std::string& account) override;

private:
    std::chrono::milliseconds limit_;
};

// Whether the keyring can be used at all: reads the entry "probe" (normally absent; never written).
// True when it answered, with a value or with no entry; false for any failure. Blocking: the
// blocking pool.
bool probe_keychain(SecretStore& store);

// The store's failures as Errors of kind "keychain" (used by the store; exposed for its tests).
enum class KeyringFailure { platform, no_access, not_utf8 };
Error keyring_error(KeyringFailure failure, std::string_view detail = {});

}  // namespace vidovo
