// The application's secrets in the desktop keyring, through the Secret Service (libsecret). There
// is deliberately no fallback to a plain file: a secret that cannot go to the keyring is not kept.
#pragma once

#include <atomic>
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
// Every call to the keyring waits at most `answer_limit` for its answer; when the keyring asks the
// person to unlock it, their answer to its prompt is awaited for at most `unlock_limit`. An entry
// that stays locked is a failure, never "no entry": the caller may otherwise make a second secret
// beside it. Blocking: called through keyring_call, never on the GTK thread. Errors are Errors of
// kind "keychain" (keyring_error), carrying the keyring's own text where it gave one.
class LinuxSecretStore : public SecretStore {
public:
    explicit LinuxSecretStore(std::chrono::milliseconds answer_limit = keyring_answer_limit,
                              std::chrono::milliseconds unlock_limit = keyring_unlock_limit)
        : limit_(answer_limit), unlock_limit_(unlock_limit) {}
    Result<std::optional<std::string>> read(const std::string& account) override;
    Status write(const std::string& account, const std::string& secret) override;
    Status remove(const std::string& account) override;
    bool prompting() const override { return prompts_open_.load() > 0; }

    // The steps of one call, which share its own main context; defined with them.
    class Call;

private:
    std::chrono::milliseconds limit_;
    std::chrono::milliseconds unlock_limit_;
    std::atomic<int> prompts_open_{0};
};

// Whether the keyring can be used at all: reads the entry "probe" (normally absent; never written).
// True when it answered, with a value or with no entry; false for any failure. Blocking: through
// keyring_call.
bool probe_keychain(SecretStore& store);

// The store's failures as Errors of kind "keychain", worded "<description>.<hint>": the description
// names the failure with the system's own text after it (`system_text`, cleaned and cut; the
// keyring's, or what this side saw where the keyring said nothing), and the hint, for a platform
// failure or no access, says that the keyring did not answer and may be locked.
enum class KeyringFailure { platform, no_access, not_utf8 };
Error keyring_error(KeyringFailure failure, std::string_view system_text = {});

// What a call says that could not start within the answer limit: the call ahead of it still waits
// for the keyring's answer, or only for the person at the keyring's unlock prompt.
inline constexpr std::string_view keyring_busy_text =
    "an earlier request to the keyring is still waiting for its answer";
inline constexpr std::string_view keyring_prompting_text =
    "the keyring is waiting for its unlock prompt to be answered";

// Runs `fn`, which calls `store`, on the runtime's lane for outside services: a keyring that hangs
// holds neither the workers nor the blocking pool, and a call that cannot start within the answer
// limit (the keyring still busy with earlier ones) fails then as "busy" (false for a bool, as the
// keychain check answers). While the call ahead waits for the person at the keyring's unlock prompt,
// the keyring did answer: the keychain check then answers true, and other calls say that the
// keyring waits for its prompt to be answered.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> keyring_call(Runtime& runtime, const SecretStore& store, F fn) {
    using R = std::invoke_result_t<F&>;
    auto late = [&store]() -> R {
        const bool prompting = store.prompting();
        if constexpr (std::is_same_v<R, bool>)
            return prompting;
        else
            return keyring_error(KeyringFailure::no_access, prompting ? keyring_prompting_text : keyring_busy_text);
    };
    co_return co_await runtime.lane(Lane::keyring, keyring_answer_limit, late, std::move(fn));
}

}  // namespace vidovo
