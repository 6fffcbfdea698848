#include "approver/commands.hpp"

#include "approver/decide.hpp"
#include "approver/key.hpp"
#include "approver/registration.hpp"
#include "platform/confirm.hpp"
#include "platform/presence.hpp"
#include "platform/secret_store.hpp"

namespace vidovo {

auto ApprovalDecision::fields() {
    return std::tuple{arg::parsed("ip", &ApprovalDecision::target, parse_daemon_target),
                      arg::field("id", &ApprovalDecision::id), arg::field("decision", &ApprovalDecision::decision),
                      arg::field("remember", &ApprovalDecision::remember),
                      arg::field("signed", &ApprovalDecision::is_signed)};
}

namespace {

struct ZvApproverAddArgs {
    std::string pubkey;
    std::string label;
    static auto fields() {
        return std::tuple{arg::field("pubkey", &ZvApproverAddArgs::pubkey),
                          arg::field("label", &ZvApproverAddArgs::label)};
    }
};

Answer identity_answer(const Result<ApproverIdentity>& identity) {
    if (!identity) return identity.error();
    return shell::Value(approver_identity_json(*identity));
}

// The key module caches the key once read, so only the first call of a process reaches the keyring.
Task cmd_approver_info(Core& core, NoArgs) {
    SecretStore& store = *core.services.secrets;
    auto identity = co_await keyring_call(core.runtime, store, [&store] { return approver_identity(store); });
    co_return identity_answer(identity);
}

Task cmd_approver_reset(Core& core, NoArgs) {
    auto confirmed = co_await ask_confirm(
        *core.services.confirm, "Make a new approver key?",
        "The current key is thrown away. Every machine that trusts it has to register the new one again before "
        "you can approve from here.",
        "Make a new key");
    if (!confirmed) co_return std::move(confirmed).error();
    if (!*confirmed) co_return make_error("cancelled", "the key was kept");
    SecretStore& store = *core.services.secrets;
    auto identity = co_await keyring_call(core.runtime, store, [&store]() -> Result<ApproverIdentity> {
        if (auto forgotten = forget_approver_key(store); !forgotten) return forgotten.error();
        return approver_identity(store);
    });
    co_return identity_answer(identity);
}

Task cmd_keychain_status(Core& core, NoArgs) {
    bool usable = false;
    try {
        SecretStore& store = *core.services.secrets;
        usable = co_await keyring_call(core.runtime, store, [&store] { return probe_keychain(store); });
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

Task cmd_approver_decide(Core& core, ApprovalDecision decision) {
    if (!core.services.confirm || !core.services.secrets)
        co_return Error{"unavailable", "this build has no confirmation dialog or keyring to decide approvals with"};
    Runtime& runtime = core.runtime;
    const PresenceTimings timings = core.state.timings.presence;
    DecideServices services{
        core.state, runtime, *core.services.confirm, *core.services.secrets,
        [&runtime, timings](std::string reason) { return confirm_presence(runtime, std::move(reason), timings); }};
    auto answer = co_await approver_decide(std::move(services), std::move(decision));
    if (!answer) co_return answer.error();
    co_return std::move(*answer);
}

}  // namespace

std::vector<Command> approver_commands() {
    return {
        async_command<NoArgs>("approver_info", cmd_approver_info),
        async_command<NoArgs>("approver_reset", cmd_approver_reset),
        async_command<NoArgs>("keychain_status", cmd_keychain_status),
        async_command<ZvApproverAddArgs>("zv_approver_add", cmd_zv_approver_add),
        async_command<ApprovalDecision>("approver_decide", cmd_approver_decide),
    };
}

}  // namespace vidovo
