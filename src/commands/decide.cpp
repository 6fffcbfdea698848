/*
 * Turns the page's approval decision into a call of approver_decide, lending it the confirmation
 * dialog, the keyring and a presence check, and passes its answer or error back.
 */
#include "approver/decide.hpp"

#include "commands/bodies.hpp"
#include "platform/presence.hpp"

namespace vidovo {

Task cmd_approver_decide(Core& core, ApproverDecideArgs a) {
    // Must come before the services are gathered, because both pointers are dereferenced there.
    if (!core.services.confirm || !core.services.secrets)
        co_return Error{"unavailable", "this build has no confirmation dialog or keyring to decide approvals with"};
    Runtime& runtime = core.runtime;
    const PresenceTimings timings = core.state.timings.presence;
    // The lambda copies the timings and refers to the runtime, so it does not depend on this
    // function's locals.
    DecideServices services{
        core.state, runtime, *core.services.confirm, *core.services.secrets,
        [&runtime, timings](std::string reason) { return confirm_presence(runtime, std::move(reason), timings); }};
    // Filled by position: with three strings in a row, a swapped pair would still compile.
    ApprovalDecision decision{std::move(a.ip), std::move(a.id), std::move(a.decision), a.remember, a.is_signed};
    auto answer = co_await approver_decide(std::move(services), std::move(decision));
    if (!answer) co_return answer.error();
    co_return std::move(*answer);
}

}  // namespace vidovo
