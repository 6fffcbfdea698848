// The background helper that runs the local daemon: a systemd user unit driven with
// `systemctl --user`, whose program is the `zvd` this application carries. Registering writes our
// unit file and enables it; the other units read here belong to other ZV applications or to the
// older daemon service. Every run of systemctl has a time limit. Everything here blocks (child
// programs, sleeps): call it from the blocking pool, or from the `--helper` mode before any window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "setup/host.hpp"

namespace vidovo {

inline constexpr std::string_view helper_label = "doz.uv.ero.helper.zaduzu";
// The helper that other ZV applications register, and the older daemon service.
inline constexpr std::string_view other_helper_label = "doz.uv.ero.helper";
inline constexpr std::string_view older_service_label = "doz.uv.ero";

// "<label>.service".
std::string unit_name(std::string_view label);

// What systemd tells of one unit.
struct UnitJob {
    std::optional<std::string> program;     // ExecStart's path
    std::optional<std::uint32_t> pid;       // MainPID when not 0
    std::optional<std::int32_t> last_exit;  // ExecMainStatus
    bool found = false;                     // LoadState "loaded", and enabled or running
    bool running = false;                   // ActiveState "active" and SubState "running"
    bool operator==(const UnitJob&) const = default;
};

struct UnitReading {
    // The user manager answered; false when systemctl cannot run, fails or passes its limit.
    bool reachable = false;
    std::string error;  // why not, when not reachable
    UnitJob job;
    std::string load_state;       // "loaded", "not-found", "masked", ...
    std::string unit_file_state;  // "enabled", "disabled", ... or empty
    std::string description;
};

// The output of `systemctl --user show UNIT -p ...` as a reading of a reachable manager.
UnitReading parse_unit_show(std::string_view output);

// `systemctl --user show` of the label's unit.
UnitReading read_unit(const SetupHost& host, std::string_view label);
UnitJob unit_job(const SetupHost& host, std::string_view label);
// Of our helper's unit and the other applications' one: the first running, else the first found.
UnitJob helper_job(const SetupHost& host);

// -1 no user manager (systemctl cannot run or reach it), 3 the application does not carry zvd,
// 1 our unit is enabled, 0 otherwise.
int helper_service_status(const SetupHost& host);

// ExecStart's value for `program`, quoted for systemd so that what runs is exactly that file: in
// double quotes, "%" doubled, variable expansion switched off. A path systemd refuses to run
// (quotes, backslashes, control characters, text that is not UTF-8) is an error.
Result<std::string> systemd_exec_start(const std::filesystem::path& program);
// Our whole unit file for `program`.
Result<std::string> helper_unit_text(const std::filesystem::path& program);
// Where our unit file goes: `config_home`/systemd/user/doz.uv.ero.helper.zaduzu.service.
std::optional<std::filesystem::path> helper_unit_path(const SetupHost& host);

// On: writes our unit file, `daemon-reload`, `enable --now`. Off: `disable --now`, removes the
// file, `daemon-reload`. Errors carry no kind.
Status set_helper_registered(const SetupHost& host, bool on);
// `systemctl --user restart` of the first of our and the other applications' units that is found.
Status restart_helper(const SetupHost& host);
// After registering: whether systemd started the helper from this application's zvd. Ok with a
// text for people, or an error; an inspection that fails is an error, never a success.
Result<std::string> check_helper_started(const SetupHost& host);
// The checks, then set_helper_registered on.
Status turn_on_helper(const SetupHost& host);

// The background helper as seen from here.
struct HelperStatus {
    // "unsupported", "not_registered", "enabled", "requires_approval", "not_found" or "unknown".
    std::string status;
    bool running = false;
    std::optional<std::string> program;
    std::optional<std::uint32_t> pid;
    bool app_has_helper = false;
    std::optional<std::string> app_path;
    // "Desktop", "Documents" or "Downloads" when the application lies there.
    std::optional<std::string> app_in_protected_folder;
    bool operator==(const HelperStatus&) const = default;
};

// The name of a registration status.
std::string helper_status_name(int status);
HelperStatus gather_helper_status(const SetupHost& host);
// Compact JSON {status, running, program, pid, app_has_helper, app_path, app_in_protected_folder}.
std::string helper_status_json(const HelperStatus& status);

}  // namespace vidovo
