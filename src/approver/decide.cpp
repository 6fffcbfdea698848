#include "approver/decide.hpp"

#include <sodium.h>

#include <chrono>
#include <limits>
#include <utility>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "connect/connect.hpp"
#include "daemon/account.hpp"
#include "daemon/daemon.hpp"
#include "platform/confirm.hpp"
#include "platform/secret_store.hpp"
#include "targets/targets.hpp"

namespace vidovo {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::size_t requester_limit = 48;
constexpr std::size_t details_limit = 200;
constexpr std::size_t endpoint_limit = 120;
constexpr std::size_t detail_limit = 300;
constexpr std::size_t sign_message_limit = 300;
constexpr std::size_t connect_name_limit = 48;
const std::string allow_button = "Allow";
const std::string only_this_request = "Only this request is allowed.";

Error not_waiting() {
    return {"not_found", "that request is no longer waiting on the machine (it may have expired or been decided)"};
}

Error not_approved() { return {"cancelled", "not approved"}; }

// Puts the approval to the person: nothing when they allowed it, else why it goes no further (their
// no, or a question that could not be shown).
asio::awaitable<std::optional<Error>> ask_to_approve(ConfirmDialog& dialog, const ApprovalPrompt& prompt) {
    auto allowed = co_await ask_confirm(dialog, prompt.title, prompt.message, allow_button);
    if (!allowed) co_return std::move(allowed).error();
    if (!*allowed) co_return not_approved();
    co_return std::nullopt;
}

// Sends the person to the computer on which the request waits.
Error decide_on_device(std::string_view explanation, std::string_view name) {
    return {"approve_on_device", std::string(explanation) + " Decide it on " + std::string(name) + " itself."};
}

std::string unreadable_explanation(std::string_view name) {
    return std::string(name) + " has not let this computer read its requests, so it cannot be signed from here.";
}

constexpr std::string_view too_long_explanation = "This request has more text than a confirmation can show in full.";
constexpr std::string_view no_endpoint_explanation =
    "This request does not say what it would reach, so it cannot be signed from here.";
constexpr std::string_view hiding_explanation =
    "This request holds invisible or reordering characters, so a confirmation cannot show it as it is.";

std::string text_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool longer_than(std::string_view text, std::size_t limit) { return code_point_count(text) > limit; }

// Text whose bytes a dialog would not show as they are: a character that hides or moves text, or
// bytes that are not UTF-8 (shown as U+FFFD while the daemon holds something else).
bool holds_hidden_text(std::string_view text) {
    bool hidden = false;
    const bool valid =
        for_each_code_point(text, [&hidden](char32_t c, std::string_view) { hidden = hidden || hides_text(c); });
    return hidden || !valid;
}

// The detail says more than the summary (white space at either end aside).
bool detail_differs(const ApprovalRequest& r) { return trim_space(r.detail) != trim_space(r.summary); }

// What the direct paths show as the request's details: the summary, else the endpoint.
const std::string& shown_details(const ApprovalRequest& r) { return r.summary.empty() ? r.endpoint : r.summary; }

// A signature of this computer covers caller, scope, endpoint and summary; before it signs an
// approval, the dialog must show what the owner allows as the daemon holds it: nothing cut, nothing
// hidden. (The scope is shown as its action phrase, which no text can disguise.)
std::optional<Error> refuse_unshowable_direct(const ApprovalRequest& r, std::string_view name) {
    if (r.endpoint.empty()) return decide_on_device(no_endpoint_explanation, name);
    if (holds_hidden_text(r.caller) || holds_hidden_text(r.endpoint) || holds_hidden_text(r.summary))
        return decide_on_device(hiding_explanation, name);
    if (longer_than(r.caller, requester_limit) || longer_than(shown_details(r), details_limit) ||
        (!r.summary.empty() && longer_than(r.endpoint, endpoint_limit)))
        return decide_on_device(too_long_explanation, name);
    return std::nullopt;
}

bool is_integer(const json& v, std::int64_t expected) {
    if (v.is_number_unsigned()) return expected >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    return v.is_number_integer() && v.get<std::int64_t>() == expected;
}

bool fits_i64(const json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v.is_number_integer();
}

bool asks_presence(const json& answer) {
    if (!answer.is_object()) return false;
    const auto error = answer.find("error");
    return error != answer.end() && error->is_string() && error->get_ref<const std::string&>() == "presence_required";
}

Error presence_not_confirmed() {
    return {"cancelled", "you did not confirm it on this computer, so nothing was approved"};
}

Error presence_error(const PresenceOutcome& outcome, std::chrono::milliseconds prompt_limit) {
    switch (outcome.kind) {
        case PresenceOutcome::Kind::cancelled:
            return {"cancelled", "the computer's own sign-in was cancelled or did not match, so nothing was signed"};
        case PresenceOutcome::Kind::timed_out: {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(prompt_limit).count();
            return {"timeout", "nobody confirmed with the computer's own sign-in within " + std::to_string(seconds) +
                                   " s, so nothing was signed"};
        }
        case PresenceOutcome::Kind::confirmed:
        case PresenceOutcome::Kind::unavailable:
            break;
    }
    // On Linux the owner proves presence to polkit (the account password, or whatever way polkit is
    // set up to offer), not with Touch ID or Windows Hello.
    return {"unavailable", "ZV could not ask for this computer's own sign-in (" + outcome.reason +
                               "), so nothing was signed. Approving needs the owner's confirmation through polkit on "
                               "this computer's screen"};
}

json decision_body(const ApprovalDecision& d) { return {{"decision", d.decision}, {"remember", d.remember}}; }

// Sends the decision (signed or not) to a directly reached daemon; any status is an answer.
asio::awaitable<Result<ordered_json>> send_direct(AppState& state, DaemonTarget target, const ApprovalDecision& d,
                                                  json body) {
    DaemonReq req;
    req.target = std::move(target);
    req.method = std::string("POST");
    req.path = "/v1/approvals/" + d.id;
    req.body = std::move(body);
    req.timeout_s = static_cast<std::uint64_t>(state.timings.approval.decision.count());
    auto answer = co_await daemon_request(state, std::move(req));
    if (!answer) co_return answer.error();
    co_return daemon_response_json(*answer);
}

asio::awaitable<std::string> direct_target_label(AppState& state, DaemonTarget target) {
    // An address that Tailscale does not name stays "another of your devices": calling it this
    // computer would tell the owner something nobody checked.
    const ResolvedTarget resolved = co_await resolve_daemon_target(state.timings, std::move(target), false);
    co_return daemon_target_label(resolved, this_platform_label_form);
}

// `target` is "local" or a tailnet address.
asio::awaitable<Result<ordered_json>> decide_unsigned(DecideServices s, ApprovalDecision d, DaemonTarget target) {
    if (d.decision == "approve") {
        auto request = co_await find_approval_request(s.state, target, d.id);
        if (!request) co_return request.error();
        const std::string label = co_await direct_target_label(s.state, target);
        const ApprovalPrompt prompt = approval_prompt_text(*request, label, d.remember);
        if (auto refused = co_await ask_to_approve(s.dialog, prompt)) co_return *refused;
    }
    co_return co_await send_direct(s.state, std::move(target), d, decision_body(d));
}

// `target` is "local" or a tailnet address; a signature names the machine by its IPv4 address.
asio::awaitable<Result<ordered_json>> decide_signed(DecideServices s, ApprovalDecision d, DaemonTarget target) {
    auto address = tailnet_address_of(target);
    if (!address) co_return address.error();
    if (address->v6) co_return Error{"unsupported", "approvals are signed for a machine's IPv4 tailnet address"};

    auto request = co_await find_approval_request(s.state, target, d.id);
    if (!request) co_return request.error();
    const std::string digest = request_digest(*request);
    const bool approve = d.decision == "approve";

    std::string label;
    if (approve) {
        label = co_await direct_target_label(s.state, target);
        if (auto refused = refuse_unshowable_direct(*request, label)) co_return *refused;
    }

    SecretStore& secrets = s.secrets;
    auto key = co_await keyring_call(s.runtime, secrets, [&secrets] { return load_approver_key(secrets); });
    if (!key) co_return key.error();
    // From here the key copy lives in `key`, whose destructor wipes it on every way out.

    if (approve) {
        const ApprovalPrompt prompt = approval_prompt_text(*request, label, d.remember);
        if (auto refused = co_await ask_to_approve(s.dialog, prompt)) co_return *refused;
        std::string reason = owner_confirmation_reason(*request, label, d.remember);
        const PresenceOutcome outcome = co_await s.confirm_presence(std::move(reason));
        if (outcome.kind != PresenceOutcome::Kind::confirmed)
            co_return presence_error(outcome, s.state.timings.presence.prompt);
    }

    auto signature = sign_approval_v2(*key, address->text, d.id, d.decision, d.remember, digest);
    key->wipe();
    if (!signature) co_return signature.error();
    json body = decision_body(d);
    for (const auto& [name, value] : signature->items()) body[name] = value;
    co_return co_await send_direct(s.state, std::move(target), d, std::move(body));
}

// What every decision through the connect service needs: a request that this computer may read and
// that is short enough to be shown whole.
std::optional<Error> refuse_unshowable_connect(const ApprovalRequest& r, std::string_view name) {
    const bool hidden = r.summary == hidden_request_marker || r.detail == hidden_request_marker;
    if (r.endpoint.empty() || hidden) return decide_on_device(unreadable_explanation(name), name);
    if (longer_than(r.summary, details_limit) || longer_than(r.endpoint, endpoint_limit) ||
        (detail_differs(r) && longer_than(r.detail, detail_limit)))
        return decide_on_device(too_long_explanation, name);
    return std::nullopt;
}

// An approval signed through this computer must answer a request of another of its computers
// (or a code or stream-pairing request, which this computer may make of itself), shown without
// hidden characters.
std::optional<Error> refuse_connect_approval(const ApprovalRequest& r, const std::string& self_id,
                                             std::string_view name) {
    const bool from_account = r.requester_kind == "connect" && r.requester_device.has_value();
    const bool other = from_account && (*r.requester_device != self_id || r.endpoint.starts_with("/v1/code/") ||
                                        r.endpoint == "/v1/stream/pair");
    if (!other)
        return decide_on_device(
            "This request was made by this computer or by something that cannot be shown to be another of your "
            "computers.",
            name);
    if (holds_hidden_text(r.caller) || holds_hidden_text(r.endpoint) || holds_hidden_text(r.summary) ||
        (detail_differs(r) && holds_hidden_text(r.detail)))
        return decide_on_device(hiding_explanation, name);
    return std::nullopt;
}

// `dev` is the account computer id of a "connect:" target.
asio::awaitable<Result<ordered_json>> decide_connect(DecideServices s, ApprovalDecision d, std::string dev) {
    const auto started = std::chrono::steady_clock::now();
    const Timings& timings = s.state.timings;
    if (auto failure = co_await check_local_connect(timings, daemon_port, connect_port))
        co_return Error{"unreachable", failure->message};

    const ConnectLookup lookup = co_await find_connect_device(dev);
    std::string name = lookup.name ? sanitize_display_name(*lookup.name, connect_name_limit) : std::string();
    if (name.empty()) name = "that computer";
    const bool approve = d.decision == "approve";
    if (approve && d.remember)
        co_return decide_on_device(
            "An approval from another computer answers one request; always-allow is not set from here.", name);

    auto list = co_await dial_request(timings, connect_port, dev, "GET", "/v1/approvals", std::nullopt,
                                      timings.approval.list, answer_limits("/v1/approvals"));
    if (!list) co_return list.error();
    const auto request = read_approval_entry(*list, d.id);
    if (!request) co_return not_waiting();
    if (auto refused = refuse_unshowable_connect(*request, name)) co_return *refused;

    auto timeout = timings.approval.sign_deny;
    if (approve) {
        if (!lookup.self_id) co_return Error{"unreachable", "ZV on this computer did not say which computer it is"};
        if (auto refused = refuse_connect_approval(*request, *lookup.self_id, name)) co_return *refused;
        const ApprovalPrompt prompt = connect_prompt_text(*request, name);
        if (auto refused = co_await ask_to_approve(s.dialog, prompt)) co_return *refused;
        timeout = timings.approval.sign_approve;
    }

    json ask = {{"device", dev}, {"approval_id", d.id}, {"decision", d.decision}};
    auto signed_answer =
        co_await local_daemon_call(timings, "POST", "/v1/account/sign-approval", std::move(ask), timeout);
    if (!signed_answer) co_return signed_answer.error();
    const json& sig = signed_answer->body;
    if (asks_presence(sig)) co_return presence_not_confirmed();
    if (signed_answer->status != 200) co_return sign_approval_error_text(signed_answer->status, sig, name);
    const bool complete =
        sig.is_object() && sig.contains("ts") && fits_i64(sig["ts"]) && sig.contains("sig") && sig["sig"].is_string();
    if (!complete) co_return Error{"unavailable", "ZV on this computer answered without a signature"};
    if (!sig.contains("v") || !is_integer(sig["v"], 3))
        co_return Error{"unavailable", "ZV on this computer signed in a form this app does not know; update ZV"};

    json body = {{"decision", d.decision}, {"remember", false}, {"v", 3}, {"ts", sig["ts"]}, {"sig", sig["sig"]}};
    auto answer = co_await dial_request(timings, connect_port, dev, "POST", "/v1/approvals/" + d.id, std::move(body),
                                        timings.approval.decision);
    if (!answer) co_return answer.error();
    DaemonResp resp;
    resp.status = 200;
    resp.json = std::move(*answer);
    resp.ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    co_return daemon_response_json(resp);
}

}  // namespace

bool is_approval_id(std::string_view id) { return is_account_computer_id(id); }

std::optional<ApprovalRequest> read_approval_entry(const json& list, std::string_view id) {
    if (!list.is_array()) return std::nullopt;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        const auto found = entry.find("id");
        if (found == entry.end() || !found->is_string() || found->get_ref<const std::string&>() != id) continue;
        ApprovalRequest r{text_member(entry, "caller"),
                          text_member(entry, "scope"),
                          text_member(entry, "endpoint"),
                          text_member(entry, "summary"),
                          text_member(entry, "detail"),
                          text_member(entry, "requester_kind"),
                          std::nullopt};
        if (const auto device = entry.find("requester_device"); device != entry.end() && device->is_string())
            r.requester_device = device->get<std::string>();
        return r;
    }
    return std::nullopt;
}

std::string scope_action(std::string_view scope) {
    static constexpr std::pair<std::string_view, std::string_view> actions[] = {
        {"files", "read files"},
        {"files_write", "change files"},
        {"run", "run commands"},
        {"control", "control the mouse and keyboard"},
        {"agents", "run AI agents"},
        {"admin", "change ZV's security settings"},
        {"view", "see the screen and clipboard"},
    };
    for (const auto& [name, action] : actions)
        if (name == scope) return std::string(action);
    return "do this";
}

std::string requester_label(std::string_view caller) {
    std::string label = sanitize_display_name(caller, requester_limit);
    return label.empty() ? "another device" : label;
}

std::string details_line(std::string_view text) { return upper_first(sanitize_display_name(text, details_limit)); }

namespace {

// The endpoint as its own paragraph: a signature covers it as well as the summary, so the owner
// sees both. Empty when there is no endpoint.
std::string request_line(std::string_view endpoint) {
    const std::string shown = sanitize_display_name(endpoint, endpoint_limit);
    return shown.empty() ? std::string() : "Request: " + shown;
}

void add_paragraph(std::string& message, const std::string& paragraph) {
    if (paragraph.empty()) return;
    if (!message.empty()) message += "\n\n";
    message += paragraph;
}

}  // namespace

ApprovalPrompt approval_prompt_text(const ApprovalRequest& request, std::string_view target_label, bool remember) {
    const std::string who = requester_label(request.caller);
    const std::string action = scope_action(request.scope);
    const std::string target(target_label);
    std::string message = details_line(shown_details(request));
    // Without a summary the endpoint is already the details.
    if (!request.summary.empty()) add_paragraph(message, request_line(request.endpoint));
    add_paragraph(message, remember ? "From now on, " + who + " can " + action + " on " + target + " without asking."
                                    : only_this_request);
    return {"Allow " + who + " to " + action + " on " + target + "?", message};
}

ApprovalPrompt connect_prompt_text(const ApprovalRequest& request, std::string_view display_name) {
    const std::string who = requester_label(request.caller);
    std::string message = details_line(request.summary);
    add_paragraph(message, request_line(request.endpoint));
    if (auto detail = sanitize_display_name(request.detail, detail_limit); !detail.empty() && detail_differs(request))
        add_paragraph(message, "Details: " + detail);
    add_paragraph(message, only_this_request);
    return {"Allow " + who + " to " + scope_action(request.scope) + " on " + std::string(display_name) + "?", message};
}

std::string owner_confirmation_reason(const ApprovalRequest& request, std::string_view target_label, bool remember) {
    const std::string who = requester_label(request.caller);
    const std::string action = scope_action(request.scope);
    const std::string target(target_label);
    std::string details = sanitize_display_name(shown_details(request), details_limit);
    while (!details.empty() && details.back() == '.') details.pop_back();
    std::string reason = details.empty() ? "approve " + who + "'s request to " + action + " on " + target
                                         : "approve " + who + "'s request on " + target + ": " + details;
    if (remember) reason += ", and from now on allow " + who + " to " + action + " on " + target + " without asking";
    return as_sentence(reason);
}

std::string request_digest(const ApprovalRequest& request) {
    const std::string text = request.caller + "\n" + request.scope + "\n" + request.endpoint + "\n" + request.summary;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return lower_hex(digest, sizeof digest);
}

std::string approval_signed_text(std::string_view ip, std::string_view id, std::string_view decision, bool remember,
                                 std::int64_t ts, std::string_view digest) {
    std::string text = "zv-approval-v2|";
    for (const std::string_view part : {ip, id, decision, std::string_view(remember ? "true" : "false")}) {
        text += part;
        text += '|';
    }
    text += std::to_string(ts);
    text += '|';
    text += digest;
    return text;
}

Result<ordered_json> sign_approval_v2(const SigningKey& key, std::string_view ip, std::string_view id,
                                      std::string_view decision, bool remember, std::string_view digest) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return Error{"error", "the system clock is set before 1970"};
    const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const std::string signature = key.sign(approval_signed_text(ip, id, decision, remember, ts, digest));
    return ordered_json{{"ts", ts}, {"v", 2}, {"sig", base64_encode(signature)}};
}

Error sign_approval_error_text(unsigned status, const json& answer, std::string_view display_name) {
    if (asks_presence(answer)) return presence_not_confirmed();
    const std::string code = answer.is_object() ? text_member(answer, "error") : std::string();
    const std::string message =
        answer.is_object() ? sanitize_display_name(text_member(answer, "message"), sign_message_limit) : std::string();
    if ((status == 400 || status == 403 || status == 404) && !message.empty()) {
        std::string said = message;
        while (!said.empty() && said.back() == '.') said.pop_back();
        return decide_on_device("ZV on this computer would not sign it (" + said + ").", display_name);
    }
    if (status == 503)
        return {"unreachable",
                message.empty() ? "ZV on this computer could not reach " + std::string(display_name) : message};
    return {code.empty() ? "http_" + std::to_string(status) : code,
            message.empty() ? "ZV on this computer answered " + std::to_string(status) : message};
}

asio::awaitable<Result<ApprovalRequest>> find_approval_request(AppState& state, DaemonTarget target, std::string id) {
    DaemonReq req;
    req.target = std::move(target);
    req.method = std::string("GET");
    req.path = "/v1/approvals";
    req.timeout_s = static_cast<std::uint64_t>(state.timings.approval.list.count());
    auto answer = co_await daemon_request(state, std::move(req));
    if (!answer) co_return answer.error();
    auto found = read_approval_entry(answer->json, id);
    if (!found) co_return not_waiting();
    co_return std::move(*found);
}

asio::awaitable<Result<ordered_json>> approver_decide(DecideServices services, ApprovalDecision decision) {
    if (decision.decision != "approve" && decision.decision != "deny")
        co_return Error{"bad_request", "decision must be approve or deny"};
    if (!is_approval_id(decision.id)) co_return Error{"bad_request", "bad approval id"};
    if (!decision.target) co_return decision.target.error();
    DaemonTarget target = std::move(decision.target).value();
    if (target.kind == DaemonTarget::Kind::connect) {
        std::string dev = std::move(target.connect_id);
        co_return co_await decide_connect(std::move(services), std::move(decision), std::move(dev));
    }
    if (decision.is_signed)
        co_return co_await decide_signed(std::move(services), std::move(decision), std::move(target));
    co_return co_await decide_unsigned(std::move(services), std::move(decision), std::move(target));
}

}  // namespace vidovo
