// Approval decisions: this computer answers a request that waits on a daemon of the account. How
// much the answer proves depends on how that daemon is reached: through the connect service the
// local daemon signs it (after the person allowed it here and the daemon asked its owner); directly
// on a tailnet address this computer signs it with the approver key (after the person allowed it
// and confirmed in person); otherwise it goes unsigned (approving still asks the person).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "approver/key.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"
#include "platform/presence.hpp"
#include "targets/targets.hpp"

namespace vidovo {

// One entry of a daemon's GET /v1/approvals. Members that are missing or not strings read as "".
struct ApprovalRequest {
    std::string caller;                           // who asks
    std::string scope;                            // what kind of access (scope_action)
    std::string endpoint;                         // the daemon path the request wants
    std::string summary;                          // one line
    std::string detail;                           // longer (read on the connect path only)
    std::string requester_kind;                   // "connect" for another computer of the account
    std::optional<std::string> requester_device;  // its account computer id, when a string
    bool operator==(const ApprovalRequest&) const = default;
};

// The text a daemon puts in place of what it does not let this computer read.
inline constexpr std::string_view hidden_request_marker =
    "(only this machine and its registered approvers can read what is being asked)";

// An approval id: 1 to 64 ASCII letters, digits, "-" and "_".
bool is_approval_id(std::string_view id);

// The first object of `list` (a JSON array) whose `id` is the string `id`; nothing otherwise.
std::optional<ApprovalRequest> read_approval_entry(const nlohmann::json& list, std::string_view id);

// "files" -> "read files", ... ; anything else (other letter case included) -> "do this".
std::string scope_action(std::string_view scope);
// The caller cleaned for a dialog (48 characters), or "another device".
std::string requester_label(std::string_view caller);
// The text cleaned for a dialog (200 characters, a longer one cut and ending in "…") with its first
// character in upper case.
std::string details_line(std::string_view text);

struct ApprovalPrompt {
    std::string title;
    std::string message;
    bool operator==(const ApprovalPrompt&) const = default;
};
// The question of the direct paths, about `target_label`.
ApprovalPrompt approval_prompt_text(const ApprovalRequest& request, std::string_view target_label, bool remember);
// The question of the connect path, about the computer named `display_name`: the summary, the
// detail when it says more, and that only this request is allowed.
ApprovalPrompt connect_prompt_text(const ApprovalRequest& request, std::string_view display_name);
// The reason the owner-confirmation prompt shows before this computer signs an approval.
std::string owner_confirmation_reason(const ApprovalRequest& request, std::string_view target_label, bool remember);

// Lower-case hexadecimal SHA-256 of caller, scope, endpoint and summary joined by line feeds.
std::string request_digest(const ApprovalRequest& request);
// "zv-approval-v2|<ip>|<id>|<decision>|<true|false>|<ts>|<digest>".
std::string approval_signed_text(std::string_view ip, std::string_view id, std::string_view decision, bool remember,
                                 std::int64_t ts, std::string_view digest);
// {ts, v: 2, sig}: the key's signature of approval_signed_text at the current wall-clock second.
Result<nlohmann::ordered_json> sign_approval_v2(const SigningKey& key, std::string_view ip, std::string_view id,
                                                std::string_view decision, bool remember, std::string_view digest);

// Why the local daemon did not sign (its answer's status and body), as a command error naming the
// computer `display_name` where the person should decide instead.
Error sign_approval_error_text(unsigned status, const nlohmann::json& answer, std::string_view display_name);

// The request `id` waiting on `target`; "not_found: ..." when the daemon's list does not hold it.
boost::asio::awaitable<Result<ApprovalRequest>> find_approval_request(AppState& state, DaemonTarget target,
                                                                      std::string id);

// The owner's confirmation in person (confirm_presence in the application; a script in tests).
using ConfirmPresenceFn = std::function<boost::asio::awaitable<PresenceOutcome>(std::string reason)>;

// What a decision reaches. Every member must outlive the call.
struct DecideServices {
    AppState& state;
    Runtime& runtime;  // its blocking pool reads the approver key
    ConfirmDialog& dialog;
    SecretStore& secrets;
    ConfirmPresenceFn confirm_presence;
};

struct ApprovalDecision {
    Result<DaemonTarget> target = DaemonTarget{};  // the page's `ip`
    std::string id;
    std::string decision;  // "approve" or "deny"
    bool remember = false;
    bool is_signed = false;
    // The arguments of `approver_decide` are this decision (approver/commands.cpp).
    static auto fields();
};

// The command `approver_decide`: the decision request's answer as daemon_response_json writes it,
// or one command error. Every refusal comes before the request it would have prevented.
boost::asio::awaitable<Result<nlohmann::ordered_json>> approver_decide(DecideServices services,
                                                                       ApprovalDecision decision);

}  // namespace vidovo
