// The application's secrets in the desktop keyring, through the Secret Service (libsecret). There
// is deliberately no fallback to a plain file: a secret that cannot go to the keyring is not kept.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/services.hpp"

namespace vidovo {

// The "service" attribute of every item; the "account" attribute names the entry.
inline constexpr std::string_view secret_service_name = "dir.ud.idovez";

// How long one call may wait for the keyring's answer (past it the call is cancelled and fails),
// and how long one may wait for the person to unlock the keyring when it asks them to.
inline constexpr std::chrono::seconds keyring_answer_limit{5};
inline constexpr std::chrono::seconds keyring_unlock_limit{60};

// Items with the attributes service = "dir.ud.idovez" and account = <account>, text secrets.
// Every step of a call waits at most `answer_limit` for the keyring; unlocking a locked entry waits
// at most `unlock_limit` for the person to answer the keyring's prompt. An entry that stays locked
// is a failure, never "no entry": the caller may otherwise make a second secret beside it.
// Blocking: called through keyring_call, never on the GTK thread. Errors are Errors of kind
// "keychain" worded for the person (keyring_error).
class LinuxSecretStore : public SecretStore {
public:
    explicit LinuxSecretStore(std::chrono::milliseconds answer_limit = keyring_answer_limit,
                              std::chrono::milliseconds unlock_limit = keyring_unlock_limit)
        : limit_(answer_limit), unlock_limit_(unlock_limit) {}
    Result<std::optional<std::string>> read(const std::string& account) override;
    Status write(const std::string& account, const std::string& secret) override;
    Status remove(const std::string& account) override;

private:
    std::chrono::milliseconds limit_;
    std::chrono::milliseconds unlock_limit_;
};

// Whether the keyring can be used at all: reads the entry "probe" (normally absent; never written).
// True when it answered, with a value or with no entry; false for any failure. Blocking: through
// keyring_call.
bool probe_keychain(SecretStore& store);

// The store's failures as Errors of kind "keychain", worded for the person, with the keyring's own
// text (cleaned and cut) where it gave one; `detail` of no_answer is the seconds waited.
enum class KeyringFailure { platform, no_access, no_answer, locked, busy, not_utf8 };
Error keyring_error(KeyringFailure failure, std::string_view detail = {});

// Runs `fn`, which calls a SecretStore, on the runtime's lane for outside services: a keyring that
// hangs holds neither the workers nor the blocking pool, and a call that cannot start within the
// answer limit (the keyring still busy with earlier ones) fails at once as "busy" (false for a
// bool, as the keychain check answers).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> keyring_call(Runtime& runtime, F fn) {
    using R = std::invoke_result_t<F&>;
    auto late = []() -> R {
        if constexpr (std::is_same_v<R, bool>)
            return false;
        else
            return keyring_error(KeyringFailure::busy);
    };
    co_return co_await runtime.lane(keyring_answer_limit, late, std::move(fn));
}

}  // namespace vidovo
