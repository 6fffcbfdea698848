#include "setup/status.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "net/http.hpp"
#include "programs/tailscale.hpp"
#include "targets/targets.hpp"

namespace vidovo {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A member that is a string of 1 to 200 bytes.
std::optional<std::string> info_text(const json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty() || text.size() > 200) return std::nullopt;
    return text;
}

std::optional<DaemonInfo> parse_info(const http::Response& answer) {
    if (answer.status < 200 || answer.status > 299) return std::nullopt;
    auto body = http::parse_json_body(answer.body);
    if (!body || !body->is_object()) return std::nullopt;
    auto version = info_text(*body, "version");
    auto hostname = info_text(*body, "hostname");
    if (!version || !hostname) return std::nullopt;
    DaemonInfo info{std::move(*version), std::move(*hostname), info_text(*body, "os").value_or(""), false};
    const auto kill = body->find("kill_switch");
    info.kill_switch = kill != body->end() && *kill == json(true);
    return info;
}

const char* const other_app_fallback = "another ZV app";

std::string other_app_text(const std::string& owner, const std::string& phrase) {
    return "ZV is set up through " + owner + " on this computer and " + phrase +
           " RI Vidovo does not add a second one.";
}

// Our own unit in a state other than enabled, disabled or absent: still ours, so the answer says
// which state it is in and what to do, and never puts it on another ZV app.
std::optional<SetupDecision> own_unit_decision(const std::string& load, const std::string& file) {
    const std::string service = "ZV's background service (" + std::string(helper_label) + ")";
    const std::string runtime = file.ends_with("-runtime") ? " --runtime" : "";
    if (load == "masked" || file.starts_with("masked"))
        return SetupDecision{"stopped", "none",
                             service +
                                 " is masked, so systemd will not start it. Unmask it with `systemctl --user unmask" +
                                 runtime + " " + std::string(helper_label) + "`, then set up ZV.",
                             "RI Vidovo"};
    if (load == "bad-setting" || load == "error" || file == "bad" || file == "invalid")
        return SetupDecision{"needs_setup", "install",
                             service + " cannot be loaded by systemd (" +
                                 (file == "bad" || file == "invalid" ? file : load) +
                                 "). Set up ZV again to rewrite it.",
                             "RI Vidovo"};
    if (load != "loaded" || file.empty() || file == "enabled" || file == "disabled") return std::nullopt;
    if (file == "enabled-runtime")
        return SetupDecision{
            "needs_setup", "install",
            service + " is switched on only until you log out (enabled-runtime). Set up ZV to keep it on.",
            "RI Vidovo"};
    if (file.starts_with("linked"))
        return SetupDecision{"stopped", "none",
                             service + " is linked to a unit file that RI Vidovo did not write (" + file +
                                 "). Remove the link with `systemctl --user disable" + runtime + " " +
                                 std::string(helper_label) + "`, then set up ZV.",
                             "RI Vidovo"};
    return SetupDecision{"stopped", "none",
                         service + " is in the state \"" + file +
                             "\", which RI Vidovo does not set up. Check it with " + "`systemctl --user status " +
                             std::string(helper_label) + "`.",
                         "RI Vidovo"};
}

}  // namespace

asio::awaitable<DaemonProbe> probe_daemon_info(std::string host, bool foreign_is_held, std::chrono::milliseconds limit,
                                               std::uint16_t port) {
    const http::Client client(http::ClientSettings{limit, limit});
    const bool v6 = host.find(':') != std::string::npos;
    auto request = http::build_request(
        "GET", "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/v1/info");
    request.timeout = limit;
    request.body_limit = 64 * 1024;
    auto exchange = client.send(std::move(request));
    auto sent = co_await std::move(exchange);
    DaemonProbe probe;
    const auto* answer = std::get_if<http::Response>(&sent);
    if (!answer) co_return probe;  // no connection, a broken exchange or the time limit
    if (auto info = parse_info(*answer)) {
        probe.kind = DaemonProbe::Kind::answered;
        probe.info = std::move(info);
    } else if (foreign_is_held) {
        probe.kind = DaemonProbe::Kind::port_held;
    }
    co_return probe;
}

SetupFacts inspect_background_items(const SetupHost& host, DaemonProbe daemon) {
    SetupFacts facts;
    facts.daemon = std::move(daemon);
    const auto ours = read_unit(host, helper_label);
    const auto theirs = read_unit(host, other_helper_label);
    // Another ZV application's helper counts as installed when systemd knows its unit at all (one
    // that is switched off, masked or broken too); it is named by its description.
    facts.other_apps.emplace();
    if (theirs.reachable && !theirs.load_state.empty() && theirs.load_state != "not-found") {
        auto name = sanitize_display_name(theirs.description, 64);
        facts.other_apps->push_back(name.empty() ? other_app_fallback : std::move(name));
    }
    for (const auto* job : {&ours.job, &theirs.job})
        if (job->found && job->running) facts.helper_job = *job;
    if (!facts.helper_job.found) {
        if (ours.job.found)
            facts.helper_job = ours.job;
        else if (theirs.job.found)
            facts.helper_job = theirs.job;
    }
    facts.bundle_has_helper = bundle_has_helper(host);
    facts.runs_installed = runs_installed(host);
    facts.helper_status = !ours.reachable                     ? -1
                          : !facts.bundle_has_helper          ? 3
                          : ours.unit_file_state == "enabled" ? 1
                                                              : 0;
    if (ours.reachable) {
        facts.own_load_state = ours.load_state;
        facts.own_unit_file_state = ours.unit_file_state;
    }
    facts.older_service_job = unit_job(host, older_service_label);
    return facts;
}

asio::awaitable<SetupFacts> gather_setup_facts(Runtime& runtime, const SetupHost& host) {
    // Every awaited operation is named first (see base/await.hpp).
    const auto limit = host.timings.probe_limit;
    auto loopback = probe_daemon_info("127.0.0.1", true, limit);
    DaemonProbe probe = co_await std::move(loopback);
    if (probe.kind == DaemonProbe::Kind::not_answering) {
        auto read = read_tailscale_status(host.tailscale, host.tailscale_timings);
        auto status = co_await std::move(read);
        if (status) {
            const auto& devices = status->devices;
            const auto self = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.is_self; });
            if (self != devices.end() && self->ip && is_tailnet_address(*self->ip)) {
                auto tailnet = probe_daemon_info(*self->ip, false, limit);
                probe = co_await std::move(tailnet);
            }
        }
    }
    auto inspect = runtime.try_blocking([&host, probe] { return inspect_background_items(host, probe); });
    if (auto facts = co_await std::move(inspect)) co_return std::move(*facts);
    SetupFacts fallback;
    fallback.daemon = DaemonProbe{};
    co_return fallback;
}

SetupDecision decide_setup_state(const SetupFacts& f) {
    using Kind = DaemonProbe::Kind;
    if (f.daemon.kind == Kind::answered) {
        std::optional<std::string> owner;
        if (f.other_apps && f.helper_status == 1)
            owner = "RI Vidovo";
        else if (f.other_apps && f.other_apps->size() == 1)
            owner = f.other_apps->front();
        const std::string version = f.daemon.info ? f.daemon.info->version : "";
        return {"ready", "none", "ZV is running on this computer (version " + version + ").", owner};
    }
    if (f.daemon.kind == Kind::port_held)
        return {"other_app_owns", "none",
                "Something else is using ZV's port on this computer, possibly ZV under another account. RI Vidovo "
                "did not change anything.",
                std::nullopt};
    const std::string not_included = "This copy of RI Vidovo does not include ZV. Install the latest RI Vidovo.";
    if (!f.other_apps) return {"unsupported", "none", not_included, std::nullopt};
    if (f.helper_job.running || f.older_service_job.running)
        return {"ready", "none", "ZV is running on this computer.", std::nullopt};
    if (f.older_service_job.found)
        return {"older_service", "none",
                "An older ZV background service (doz.uv.ero) is installed. Run `zv service uninstall` first; RI "
                "Vidovo will not start a second one.",
                std::nullopt};
    if (f.helper_status == -1)
        return {"unsupported", "none",
                "ZV setup needs the systemd user manager (systemctl --user), which is not available here.",
                std::nullopt};
    if (auto own = own_unit_decision(f.own_load_state, f.own_unit_file_state)) return std::move(*own);
    if (f.helper_status == 1) return {"stopped", "start", "ZV is on but not answering yet.", "RI Vidovo"};
    if (f.helper_status == 2)
        return {"needs_approval", "open_login_items", "ZV is waiting for you to allow it.", "RI Vidovo"};

    const std::string first_other = f.other_apps->empty() ? other_app_fallback : f.other_apps->front();
    if (f.helper_job.found)
        return {"other_app_owns", "none", other_app_text(first_other, "is not answering. Open it to start ZV."),
                first_other};
    if (!f.background_items && !f.other_apps->empty())
        return {"other_app_owns", "none",
                other_app_text(first_other,
                               "may be off. Check it with `systemctl --user status doz.uv.ero.helper`, or open it."),
                first_other};
    if (f.background_items) {
        const auto item = std::find_if(f.background_items->begin(), f.background_items->end(),
                                       [](const BackgroundItem& i) { return i.present; });
        if (item != f.background_items->end()) {
            const std::string owner = item->name.empty() ? first_other : item->name;
            if (item->enabled)
                return {"other_app_owns", "none", other_app_text(owner, "is not answering. Open it to start ZV."),
                        owner};
            return {"other_app_owns", "open_login_items",
                    other_app_text(owner, "is switched off. Switch ZV on in its settings."), owner};
        }
    }
    if (f.bundle_has_helper && f.runs_installed)
        return {"needs_setup", "install", "ZV is not set up on this computer yet.", std::nullopt};
    if (f.bundle_has_helper)
        return {"move_app", "none",
                "Install RI Vidovo first (it must run from /usr, /opt or ~/.local), then set up ZV.", std::nullopt};
    return {"unsupported", "none", not_included, std::nullopt};
}

SetupStatus build_setup_status(const SetupFacts& facts) {
    SetupStatus status{facts.os, decide_setup_state(facts), std::nullopt};
    if (facts.daemon.kind == DaemonProbe::Kind::answered) status.daemon = facts.daemon.info;
    return status;
}

ordered_json setup_status_json(const SetupStatus& status) {
    ordered_json daemon = nullptr;
    if (status.daemon)
        daemon = ordered_json{{"version", status.daemon->version},
                              {"hostname", status.daemon->hostname},
                              {"os", status.daemon->os},
                              {"kill_switch", status.daemon->kill_switch}};
    const auto& d = status.decision;
    return ordered_json{{"os", status.os},
                        {"state", d.state},
                        {"action", d.action},
                        {"message", d.message},
                        {"owner", d.owner ? ordered_json(*d.owner) : ordered_json(nullptr)},
                        {"daemon", std::move(daemon)}};
}

asio::awaitable<ordered_json> setup_status(Runtime& runtime, const SetupHost& host) {
    auto facts = co_await gather_setup_facts(runtime, host);
    co_return setup_status_json(build_setup_status(facts));
}

}  // namespace vidovo
