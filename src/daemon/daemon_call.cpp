// daemon_call: the page's one way to any daemon. Before a request leaves, its route rules keep the
// screen from doing what only the person at this computer may do: some requests are refused
// outright, two are sent only after a native confirmation that names the computer concerned.
#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "connect/connect.hpp"
#include "daemon/daemon.hpp"
#include "net/http.hpp"
#include "platform/confirm.hpp"
#include "programs/tailscale.hpp"

namespace vidovo {

namespace {

constexpr std::uint64_t max_timeout_s = 600;
// What the confirmation can show of the settings it asks the person to allow.
constexpr std::size_t shown_settings_limit = 900;

// The member `key` of a body that is a JSON object; null otherwise.
const nlohmann::json* member(const std::optional<nlohmann::json>& body, const char* key) {
    if (!body || !body->is_object()) return nullptr;
    auto it = body->find(key);
    return it == body->end() ? nullptr : &*it;
}

bool turns_kill_switch_off(const std::optional<nlohmann::json>& body) {
    const auto* engaged = member(body, "engaged");
    return engaged && engaged->is_boolean() && !engaged->get<bool>();
}

bool decides_deny(const std::optional<nlohmann::json>& body) {
    const auto* decision = member(body, "decision");
    return decision && decision->is_string() && decision->get_ref<const std::string&>() == "deny";
}

void append_json_escape(std::string& out, char32_t c) {
    auto unit = [&out](unsigned u) {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    };
    if (c < 0x10000) {
        unit(static_cast<unsigned>(c));
    } else {
        const auto v = static_cast<unsigned>(c) - 0x10000;
        unit(0xD800 + (v >> 10));
        unit(0xDC00 + (v & 0x3FF));
    }
}

// The settings as the person sees them: compact JSON with members in byte order of their keys, as
// they are sent, with every character that could hide part of them written as its escape. Such
// characters occur only inside JSON texts, where the escape stands for the same value.
std::string shown_settings(const std::optional<nlohmann::json>& body) {
    if (!body) return {};
    const std::string compact = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string shown;
    shown.reserve(compact.size());
    for_each_code_point(compact, [&shown](char32_t c, std::string_view bytes) {
        if (hides_text(c))
            append_json_escape(shown, c);
        else
            shown += bytes;
    });
    return shown;
}

Error forbidden(std::string_view action) {
    return Error{"forbidden", "RI Vidovo does not do this from the screen (" + std::string(action) + ")"};
}

// One route rule. `governs` tells whether the rule speaks about the route (P, M) at all; `holds`,
// when set, whether it applies to the request's JSON body on such a route.
struct RouteRule {
    RouteVerdict::Kind outcome;
    std::string_view action;
    bool (*governs)(std::string_view path, std::string_view method);
    bool (*holds)(const std::optional<nlohmann::json>& body);
};

// In order; the first rule that holds decides. A method that cannot be sent reaches the rules as
// the empty text, which equals no method named here.
constexpr std::array<RouteRule, 7> route_rules{{
    {RouteVerdict::refuse, "register or remove approver keys",
     [](std::string_view p, std::string_view m) { return p.starts_with("/v1/approvers") && m != "GET"; }, nullptr},
    {RouteVerdict::confirm, "turn off the kill switch",
     [](std::string_view p, std::string_view m) { return p == "/v1/kill" && m == "POST"; }, turns_kill_switch_off},
    {RouteVerdict::refuse, "change the ZV account",
     [](std::string_view p, std::string_view) { return p == "/v1/account"; }, nullptr},
    {RouteVerdict::confirm, "change what other devices may do",
     [](std::string_view p, std::string_view m) { return p == "/v1/policy" && m == "PUT"; }, nullptr},
    {RouteVerdict::refuse, "change the ZV account",
     [](std::string_view p, std::string_view) { return p.starts_with("/v1/account/"); }, nullptr},
    {RouteVerdict::refuse, "write an account into the keyring",
     [](std::string_view p, std::string_view) { return p == "/v1/accounts/import"; }, nullptr},
    {RouteVerdict::refuse, "approve a request",
     [](std::string_view p, std::string_view m) { return p.starts_with("/v1/approvals/") && m == "POST"; },
     [](const std::optional<nlohmann::json>& body) { return !decides_deny(body); }},
}};

constexpr std::string_view kill_switch_detail =
    "Commands, mouse and keyboard control, file changes and AI agents work again there.";

RouteVerdict confirm_verdict(std::string_view action, const DaemonReq& req) {
    RouteVerdict v;
    v.kind = RouteVerdict::confirm;
    v.action = action;
    if (action == route_rules[1].action) {
        v.detail = kill_switch_detail;
        return v;
    }
    std::string settings = shown_settings(req.body);
    // The person allows what they see: settings that do not fit are refused, never shown cut.
    if (settings.size() > shown_settings_limit)
        return {RouteVerdict::refuse,
                Error{"bad_request", "the settings are too long to show for confirmation (" +
                                         std::to_string(settings.size()) + " bytes, at most " +
                                         std::to_string(shown_settings_limit) + ")"},
                {},
                {}};
    v.detail = "The settings RI Vidovo will send:\n" + settings;
    return v;
}

std::string confirm_message(std::string_view action, std::string_view label, std::string_view detail) {
    std::string m = "Allow RI Vidovo to ";
    m += action;
    m += " on ";
    m += label;
    m += "?\n\n";
    m += detail;
    return m;
}

ResolvedTarget this_computer() { return {ResolvedTarget::this_computer, {}}; }
ResolvedTarget unnamed() { return {ResolvedTarget::unnamed, {}}; }
ResolvedTarget named(std::string name) {
    if (trim_space(name).empty()) return unnamed();
    return {ResolvedTarget::named, std::move(name)};
}

}  // namespace

Result<std::string> normalize_method(std::string_view method) {
    if (!http::is_token(method)) return Error{"bad_request", "bad method"};
    return ascii_upper(method);
}

RouteVerdict judge_route(const DaemonReq& req) {
    const std::string_view path = std::string_view(req.path).substr(0, req.path.find('?'));
    const std::string_view method = req.method ? std::string_view(*req.method) : std::string_view();
    for (const auto& rule : route_rules) {
        if (!rule.governs(path, method)) continue;
        const bool always = rule.holds == nullptr;
        if (always && rule.outcome == RouteVerdict::refuse)
            return {RouteVerdict::refuse, forbidden(rule.action), {}, {}};
        // The rules read the JSON body; raw bytes on a route they govern would go unjudged.
        if (req.raw)
            return {RouteVerdict::refuse, Error{"bad_request", "a raw body is not sent on this route"}, {}, {}};
        if (!always && !rule.holds(req.body)) continue;
        if (rule.outcome == RouteVerdict::refuse) return {RouteVerdict::refuse, forbidden(rule.action), {}, {}};
        return confirm_verdict(rule.action, req);
    }
    return {};
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> daemon_call(AppState& state, ConfirmDialog& dialog,
                                                                   DaemonReq req) {
    const RouteVerdict verdict = judge_route(req);
    if (verdict.kind == RouteVerdict::refuse) co_return verdict.refusal;
    // Ask only about a request that will be sent as asked: one whose body, path or target would be
    // refused is refused before the person is troubled.
    if (auto refused = check_daemon_req(req)) co_return *refused;
    if (verdict.kind == RouteVerdict::confirm) {
        const ResolvedTarget target = co_await resolve_daemon_target(state.timings, req.target.value(), false);
        const std::string label = daemon_target_label(target, this_platform_label_form);
        auto allowed = co_await ask_confirm(dialog, "Confirm change",
                                            confirm_message(verdict.action, label, verdict.detail), "Allow");
        if (!allowed) co_return std::move(allowed).error();
        if (!*allowed) co_return Error{"cancelled", "not confirmed"};
    }
    if (req.timeout_s) req.timeout_s = std::min(*req.timeout_s, max_timeout_s);
    auto answer = co_await send_daemon_req(state, std::move(req));
    if (!answer) co_return answer.error();
    co_return daemon_response_json(*answer);
}

std::optional<std::chrono::seconds> daemon_call_limit(const DaemonReq& req) {
    if (judge_route(req).kind == RouteVerdict::confirm) return std::nullopt;
    return std::chrono::seconds(std::min(req.timeout_s.value_or(default_timeout_s), max_timeout_s));
}

boost::asio::awaitable<ResolvedTarget> resolve_daemon_target(const Timings& timings, DaemonTarget target,
                                                             bool local_if_unnamed) {
    if (target.kind == DaemonTarget::Kind::local) co_return this_computer();
    if (target.kind == DaemonTarget::Kind::connect) {
        auto gate = co_await ensure_connect_cached(timings);
        if (!gate) co_return unnamed();
        const ConnectLookup found = co_await find_connect_device(target.connect_id);
        if (!found.name) co_return unnamed();
        co_return named(*found.name);
    }
    auto status = co_await read_tailscale_status(find_tailscale_binary(), timings.tailscale);
    if (!status) co_return local_if_unnamed ? this_computer() : unnamed();
    ResolvedTarget result = unnamed();
    // A device carries only its first IPv4 address, so an IPv6 target never matches.
    const auto& devices = status->devices;
    const std::string& address = target.address.text;
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [&address](const TailscalePeer& d) { return d.ip && *d.ip == address; });
    if (it != devices.end()) result = it->is_self ? this_computer() : named(it->name);
    if (local_if_unnamed && result.kind == ResolvedTarget::unnamed) result = this_computer();
    co_return result;
}

std::string daemon_target_label(const ResolvedTarget& target, int form) {
    static constexpr std::array<std::string_view, 3> this_computer_labels{"this Mac", "this PC", "this computer"};
    constexpr std::string_view another = "another of your devices";
    switch (target.kind) {
        case ResolvedTarget::this_computer: {
            const auto index = static_cast<std::size_t>(std::clamp(form, 0, 2));
            return std::string(this_computer_labels[index]);
        }
        case ResolvedTarget::named: {
            std::string cleaned = sanitize_display_name(target.name, 48);
            if (cleaned.empty()) return std::string(another);
            // A device may be named like one of our own labels; the dialog must not let it pass
            // for this computer, so such a name is shown as a name.
            const std::string folded = unicode_lower(cleaned);
            const auto same = [&](std::string_view label) { return folded == unicode_lower(label); };
            if (std::any_of(this_computer_labels.begin(), this_computer_labels.end(), same) || same(another))
                return "the device named \u201C" + cleaned + "\u201D";
            return cleaned;
        }
        case ResolvedTarget::unnamed:
            break;
    }
    return std::string(another);
}

}  // namespace vidovo
