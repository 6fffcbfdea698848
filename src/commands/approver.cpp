// The approver key, registering another computer's key, and the keychain check. Every keyring call
// is a D-Bus round trip that may wait for an unlock prompt: each runs on the blocking pool, so the
// main thread never waits for the keyring.
#include "approver/key.hpp"
#include "approver/registration.hpp"
#include "commands/bodies.hpp"
#include "platform/confirm.hpp"
#include "platform/secret_store.hpp"

namespace vidovo {

namespace {

Answer identity_answer(const Result<ApproverIdentity>& identity) {
    if (!identity) return identity.error();
    return shell::Value(approver_identity_json(*identity));
}

}  // namespace

// The key module caches the key once read, so only the first call of a process reaches the keyring.
Task cmd_approver_info(Core& core, NoArgs) {
    auto identity = co_await core.runtime.blocking([&core] { return approver_identity(*core.services.secrets); });
    co_return identity_answer(identity);
}

Task cmd_approver_reset(Core& core, NoArgs) {
    const bool confirmed = co_await ask_confirm(
        *core.services.confirm, "Make a new approver key?",
        "The current key is thrown away. Every machine that trusts it has to register the new one again before "
        "you can approve from here.",
        "Make a new key");
    if (!confirmed) co_return make_error("cancelled", "the key was kept");
    auto identity = co_await core.runtime.blocking([&core]() -> Result<ApproverIdentity> {
        SecretStore& store = *core.services.secrets;
        if (auto forgotten = forget_approver_key(store); !forgotten) return forgotten.error();
        return approver_identity(store);
    });
    co_return identity_answer(identity);
}

Task cmd_keychain_status(Core& core, NoArgs) {
    bool usable = false;
    try {
        usable = co_await core.runtime.blocking([&core] { return probe_keychain(*core.services.secrets); });
    } catch (const std::exception&) {
        usable = false;  // the check itself failed: the keychain counts as unusable, as documented
    }
    co_return shell::Value(usable);
}

Task cmd_zv_approver_add(Core& core, ZvApproverAddArgs a) {
    auto answer = co_await register_approver(*core.services.confirm, std::move(a.pubkey), std::move(a.label),
                                             core.state.timings.approver_add_s);
    if (!answer) co_return answer.error();
    co_return shell::Value(std::move(answer).value());
}

}  // namespace vidovo
