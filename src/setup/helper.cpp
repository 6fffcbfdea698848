#include "setup/helper.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "programs/child.hpp"
#include "setup/files.hpp"

namespace vidovo {

namespace fs = std::filesystem;

namespace {

// One run of `systemctl --user ARGS` under the time limit; the error is a text for people.
Result<ChildOutput> systemctl(const SetupHost& host, std::vector<std::string> args) {
    if (!host.systemctl) return setup_error("systemctl is not available on this computer");
    args.insert(args.begin(), "--user");
    auto run = run_child_blocking(*host.systemctl, std::move(args), host.timings.systemctl_limit);
    if (!run) return setup_error(run.error().message);
    return std::move(*run);
}

// A run that must succeed: its standard error (or its exit status) is the error.
Status systemctl_step(const SetupHost& host, std::vector<std::string> args) {
    std::string shown = "systemctl --user";
    for (const auto& a : args) shown += " " + a;
    auto run = systemctl(host, std::move(args));
    if (!run) return std::move(run).error();
    if (run->exit_code == 0) return success();
    auto err = std::string(trim_space(lossy_utf8(run->err)));
    if (err.empty()) err = shown + " failed with exit status " + std::to_string(run->exit_code);
    return setup_error(std::move(err));
}

template <class T>
std::optional<T> number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// ExecStart as `show` prints it: "{ path=/x/zvd ; argv[]=/x/zvd ... ; ... }".
std::optional<std::string> exec_start_path(std::string_view value) {
    const auto at = value.find("path=");
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = value.substr(at + 5);
    auto end = rest.find(" ; argv[]=");
    if (end == std::string_view::npos) end = rest.find(" ;");
    auto path = trim_space(rest.substr(0, end));
    if (path.empty()) return std::nullopt;
    return std::string(path);
}

const std::string show_properties =
    "LoadState,ActiveState,SubState,MainPID,ExecMainStatus,ExecStart,UnitFileState,Description";

UnitReading not_reachable(std::string why) {
    UnitReading reading;
    reading.error = std::move(why);
    return reading;
}

}  // namespace

std::string unit_name(std::string_view label) { return std::string(label) + ".service"; }

UnitReading parse_unit_show(std::string_view output) {
    UnitReading reading;
    reading.reachable = true;
    std::string active, sub;
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = line.substr(0, eq);
        const auto value = trim_space(line.substr(eq + 1));
        if (key == "LoadState")
            reading.load_state = value;
        else if (key == "ActiveState")
            active = value;
        else if (key == "SubState")
            sub = value;
        else if (key == "MainPID") {
            auto pid = number<std::uint32_t>(value);
            reading.job.pid = pid && *pid != 0 ? pid : std::nullopt;
        } else if (key == "ExecMainStatus")
            reading.job.last_exit = number<std::int32_t>(value);
        else if (key == "ExecStart") {
            if (!reading.job.program) reading.job.program = exec_start_path(value);
        } else if (key == "UnitFileState")
            reading.unit_file_state = value;
        else if (key == "Description")
            reading.description = value;
    }
    reading.job.running = active == "active" && sub == "running";
    // A unit file that is there but switched off is not registered: nothing starts it at login.
    reading.job.found =
        reading.load_state == "loaded" && (reading.job.running || reading.unit_file_state != "disabled");
    if (!reading.job.found) reading.job = UnitJob{};
    return reading;
}

UnitReading read_unit(const SetupHost& host, std::string_view label) {
    auto run = systemctl(host, {"show", unit_name(label), "-p", show_properties});
    if (!run) return not_reachable(run.error().message);
    if (run->exit_code != 0) {
        auto err = std::string(trim_space(lossy_utf8(run->err)));
        return not_reachable(
            err.empty() ? "systemctl --user show failed with exit status " + std::to_string(run->exit_code) : err);
    }
    return parse_unit_show(lossy_utf8(run->out));
}

UnitJob unit_job(const SetupHost& host, std::string_view label) { return read_unit(host, label).job; }

UnitJob helper_job(const SetupHost& host) {
    const UnitJob ours = unit_job(host, helper_label);
    const UnitJob theirs = unit_job(host, other_helper_label);
    for (const auto* job : {&ours, &theirs})
        if (job->found && job->running) return *job;
    for (const auto* job : {&ours, &theirs})
        if (job->found) return *job;
    return UnitJob{};
}

int helper_service_status(const SetupHost& host) {
    const auto reading = read_unit(host, helper_label);
    if (!reading.reachable) return -1;
    if (!bundle_has_helper(host)) return 3;
    return reading.unit_file_state == "enabled" ? 1 : 0;
}

Result<std::string> systemd_exec_start(const fs::path& program) {
    const std::string& path = program.native();
    const std::string shown = path_text(program);
    if (!program.is_absolute()) return setup_error("the ZV helper's path " + shown + " is not absolute");
    if (!is_valid_utf8(path) || has_control(path) || path.find_first_of("\"'\\") != std::string::npos)
        return setup_error("systemd cannot run the ZV helper from " + shown +
                           " (its path holds quotes, backslashes or control characters); install RI Vidovo elsewhere");
    // ":" switches variable expansion off; the quotes keep blanks and ";" inside one word;
    // "%%" is how a unit file says "%".
    std::string value = ":\"";
    for (char c : path) {
        if (c == '%') value += '%';
        value += c;
    }
    value += '"';
    return value;
}

Result<std::string> helper_unit_text(const fs::path& program) {
    auto exec = systemd_exec_start(program);
    if (!exec) return std::move(exec).error();
    return "# Written by RI Vidovo: the ZV background helper that it carries.\n"
           "[Unit]\n"
           "Description=ZV\n"
           "\n"
           "[Service]\n"
           "Type=exec\n"
           "ExecStart=" +
           *exec +
           "\n"
           // 78 means the helper cannot run from here; restarting it would only repeat that.
           "Restart=on-failure\n"
           "RestartPreventExitStatus=78\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

std::optional<fs::path> helper_unit_path(const SetupHost& host) {
    if (!host.config_home) return std::nullopt;
    return *host.config_home / "systemd" / "user" / unit_name(helper_label);
}

Status set_helper_registered(const SetupHost& host, bool on) {
    auto unit = helper_unit_path(host);
    if (!unit) return setup_error("cannot find your configuration folder");
    const std::string name = unit_name(helper_label);
    if (on) {
        auto program = helper_program(host);
        if (!program) return setup_error("RI Vidovo can only turn on ZV from an installed copy of RI Vidovo");
        auto text = helper_unit_text(*program);
        if (!text) return std::move(text).error();
        if (auto ready = ensure_folder(unit->parent_path()); !ready) return ready;
        if (auto written = write_file_atomically(*unit, *text, 0644); !written) return written;
        if (auto reloaded = systemctl_step(host, {"daemon-reload"}); !reloaded) return reloaded;
        return systemctl_step(host, {"enable", "--now", name});
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*unit, ec))) return success();
    if (auto disabled = systemctl_step(host, {"disable", "--now", name}); !disabled) return disabled;
    if (auto removed = remove_file_durably(*unit); !removed) return removed;
    return systemctl_step(host, {"daemon-reload"});
}

Status restart_helper(const SetupHost& host) {
    for (auto label : {helper_label, other_helper_label})
        if (unit_job(host, label).found) return systemctl_step(host, {"restart", unit_name(label)});
    return setup_error("ZV is not registered with systemd yet");
}

Result<std::string> check_helper_started(const SetupHost& host) {
    const auto program = helper_program(host);
    if (!program) return setup_error("RI Vidovo cannot tell where it runs from, so it cannot check that ZV started");
    std::error_code ec;
    fs::path ours = fs::canonical(*program, ec);
    if (ec) ours = *program;
    for (int attempt = 0; attempt < host.timings.start_check_tries; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(host.timings.start_check_pause);
        const auto reading = read_unit(host, helper_label);
        if (!reading.reachable)
            return setup_error("RI Vidovo could not ask systemd whether ZV started: " + reading.error);
        const auto& job = reading.job;
        if (job.running && job.pid) {
            const auto exe = process_executable(*job.pid);
            if (!exe) {
                const auto& why = exe.error();
                // The process ended between the two looks: look again.
                if (why == std::errc::no_such_file_or_directory || why == std::errc::no_such_process) continue;
                return setup_error("RI Vidovo could not see which program ZV runs from (" + why.message() +
                                   "), so it does not count ZV as started");
            }
            if (*exe == ours) return std::string("ZV started from this app");
            (void)set_helper_registered(host, false);
            return setup_error(
                "systemd started ZV from another app's copy, so RI Vidovo switched its registration off again and "
                "changed nothing else.");
        }
        if (job.found && !job.running && job.last_exit == 78) {
            (void)set_helper_registered(host, false);
            return setup_error(
                "systemd could not start ZV from this app (exit 78), so RI Vidovo switched its registration off "
                "again.");
        }
    }
    return std::string("ZV is registered; systemd has not started it yet");
}

Status turn_on_helper(const SetupHost& host) {
    if (!host.executable) return setup_error("RI Vidovo can only turn on ZV from an installed copy of RI Vidovo");
    if (!bundle_has_helper(host))
        return setup_error(
            "this copy of RI Vidovo does not include the ZV background helper; install the latest RI Vidovo");
    if (!runs_installed(host))
        return setup_error("Install RI Vidovo first (it must run from /usr, /opt or ~/.local), then turn ZV on.");
    if (unit_job(host, older_service_label).found)
        return setup_error(
            "An older ZV background service (doz.uv.ero) is installed; run `zv service uninstall` first.");
    if (unit_job(host, other_helper_label).found)
        return setup_error(
            "ZV is already set up through another ZV app on this computer; RI Vidovo will not add a second one.");
    return set_helper_registered(host, true);
}

std::string helper_status_name(int status) {
    switch (status) {
        case -1:
            return "unsupported";
        case 0:
            return "not_registered";
        case 1:
            return "enabled";
        case 2:
            return "requires_approval";
        case 3:
            return "not_found";
        default:
            return "unknown";
    }
}

HelperStatus gather_helper_status(const SetupHost& host) {
    HelperStatus status;
    status.app_has_helper = host.executable && bundle_has_helper(host);
    UnitJob job = helper_job(host);
    if (!job.found) job = unit_job(host, older_service_label);
    status.app_in_protected_folder = protected_folder_of(host);
    status.status = status.app_has_helper ? helper_status_name(helper_service_status(host)) : "not_found";
    status.running = job.running;
    status.program = job.program;
    status.pid = job.pid;
    if (host.executable) status.app_path = path_text(*host.executable);
    return status;
}

std::string helper_status_json(const HelperStatus& status) {
    auto optional_json = [](const auto& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    const nlohmann::ordered_json record{
        {"status", status.status},
        {"running", status.running},
        {"program", optional_json(status.program)},
        {"pid", optional_json(status.pid)},
        {"app_has_helper", status.app_has_helper},
        {"app_path", optional_json(status.app_path)},
        {"app_in_protected_folder", optional_json(status.app_in_protected_folder)},
    };
    // Texts from other programs may hold broken UTF-8; replace it rather than fail the report.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vidovo
