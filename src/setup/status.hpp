// Where the local ZV installation stands: the daemon's own answer, our background helper's unit,
// the units of other ZV applications and of the older service, and what this copy of the
// application carries, reduced to one state, action, message and owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "setup/helper.hpp"
#include "setup/host.hpp"

namespace vidovo {

// The daemon's answer to GET /v1/info.
struct DaemonInfo {
    std::string version;
    std::string hostname;
    std::string os;  // empty when the answer had no valid one
    bool kill_switch = false;
    bool operator==(const DaemonInfo&) const = default;
};

struct DaemonProbe {
    enum class Kind { answered, not_answering, port_held };
    Kind kind = Kind::not_answering;
    std::optional<DaemonInfo> info;  // answered only
};

// GET /v1/info on `port` of `host` (an IP address) with a fresh client bounded by `limit`. An
// answer that is not the daemon's is `port_held` when `foreign_is_held`, else `not_answering`.
boost::asio::awaitable<DaemonProbe> probe_daemon_info(std::string host, bool foreign_is_held,
                                                      std::chrono::milliseconds limit, std::uint16_t port = 7313);

// A background item as macOS's background task management records it. Linux has no such record,
// so the facts never hold any; the decision keeps its rows for them.
struct BackgroundItem {
    std::string label;
    std::string app_path;
    std::string name;
    bool enabled = false;
    bool present = false;
};

struct SetupFacts {
    // Other ZV applications whose helper unit is installed; absent only when the inspection failed.
    std::optional<std::vector<std::string>> other_apps;
    UnitJob helper_job;
    UnitJob older_service_job;
    std::optional<std::vector<BackgroundItem>> background_items;
    int helper_status = -1;
    // Our own unit as systemd names its states ("loaded", "masked", ...; "enabled",
    // "linked-runtime", ...); empty when unknown.
    std::string own_load_state;
    std::string own_unit_file_state;
    bool bundle_has_helper = false;
    bool runs_installed = false;
    DaemonProbe daemon;
    std::string os = "linux";
};

// What systemd and the file system tell (blocking: the blocking pool). Never fails: what cannot be
// read is absent or false.
SetupFacts inspect_background_items(const SetupHost& host, DaemonProbe daemon);

// The probe of 127.0.0.1 (then of this computer's tailnet address when nothing answered there),
// and the inspection on the blocking pool; a failed inspection gives fallback facts.
boost::asio::awaitable<SetupFacts> gather_setup_facts(Runtime& runtime, const SetupHost& host);

struct SetupDecision {
    std::string
        state;  // ready, needs_setup, stopped, needs_approval, move_app, other_app_owns, older_service, unsupported
    std::string action;  // none, install, start, open_login_items
    std::string message;
    std::optional<std::string> owner;
    bool operator==(const SetupDecision&) const = default;
};

SetupDecision decide_setup_state(const SetupFacts& facts);

struct SetupStatus {
    std::string os;
    SetupDecision decision;
    std::optional<DaemonInfo> daemon;
};

SetupStatus build_setup_status(const SetupFacts& facts);
// {os, state, action, message, owner, daemon} in this order.
nlohmann::ordered_json setup_status_json(const SetupStatus& status);

// The command `setup_status`.
boost::asio::awaitable<nlohmann::ordered_json> setup_status(Runtime& runtime, const SetupHost& host);

}  // namespace vidovo
