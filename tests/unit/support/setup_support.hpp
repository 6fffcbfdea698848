// A home folder for local setup tests: a temporary HOME with its configuration folder, the
// stand-in systemctl with its state and log, and a SetupHost pointing at all of it. Programs the
// stand-in started are ended when the sandbox goes.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "setup/host.hpp"
#include "support/leaf_support.hpp"

namespace setup_test {

namespace fs = std::filesystem;

// Writes `text` to `file`, making its folders.
inline void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class Sandbox {
public:
    Sandbox()
        : home_(dir_.mkdir("home")),
          state_(dir_.mkdir("systemd-state")),
          config_env_("XDG_CONFIG_HOME", (home_ / ".config").string()),
          home_env_("HOME", home_.string()),
          state_env_("SYSTEMCTL_STANDIN_STATE", state_.string()),
          log_env_("SYSTEMCTL_STANDIN_LOG", (dir_.path() / "systemctl.log").string()),
          fail_env_("SYSTEMCTL_STANDIN_FAIL", std::nullopt),
          units_env_("SYSTEMCTL_STANDIN_UNITS", std::nullopt),
          args_env_("SYSTEMCTL_STANDIN_EXEC_ARGS", std::nullopt),
          delay_env_("SYSTEMCTL_STANDIN_START_DELAY_MS", std::nullopt) {}
    ~Sandbox() { end_started_programs(); }

    const fs::path& home() const { return home_; }
    fs::path config() const { return home_ / ".config"; }
    fs::path unit_dir() const { return config() / "systemd" / "user"; }
    fs::path state_dir() const { return state_; }

    // The executable installed in ~/.local/bin, carrying `zvd` (a link to `helper`, when given).
    fs::path install_app(const std::optional<fs::path>& helper = fs::path("/bin/sleep")) const {
        const fs::path exe = dir_.write("home/.local/bin/ri-vidovo", "#!/bin/sh\n", fs::perms(0755));
        if (helper) {
            fs::create_directories(home_ / ".local/libexec/ri-vidovo");
            fs::create_symlink(*helper, home_ / ".local/libexec/ri-vidovo/zvd");
        }
        return exe;
    }

    vidovo::SetupHost host(const std::optional<fs::path>& exe) const {
        vidovo::SetupHost h;
        h.executable = exe;
        h.home = home_;
        h.config_home = config();
        h.user_places = vidovo::user_places(home_, h.config_home);
        h.systemctl = leaf_test::standins_dir() / "systemctl";
        h.timings.start_check_pause = std::chrono::milliseconds(20);
        h.timings.daemon_wait_pause = std::chrono::milliseconds(20);
        return h;
    }

    // The argument lists systemctl was run with, without "--user".
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir_.path() / "systemctl.log");
        std::string line;
        while (std::getline(in, line)) {
            auto argv = nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>();
            std::erase(argv, std::string("--user"));
            out.push_back(std::move(argv));
        }
        return out;
    }
    // The verbs of those runs (the first argument), "show" runs left out.
    std::vector<std::string> changing_verbs() const {
        std::vector<std::string> verbs;
        for (const auto& argv : runs())
            if (!argv.empty() && argv[0] != "show") verbs.push_back(argv[0]);
        return verbs;
    }

    void script_failure(const nlohmann::json& failures) { fail_env_.reset(failures.dump()); }
    void script_units(const nlohmann::json& units) { units_env_.reset(units.dump()); }
    void script_exec_args(const nlohmann::json& args) { args_env_.reset(args.dump()); }
    void script_start_delay(int ms) { delay_env_.reset(std::to_string(ms)); }
    // The user manager goes away: every run fails as without a session bus.
    void remove_manager() { state_env_.reset(std::nullopt); }

    void end_started_programs() const {
        std::ifstream in(state_ / "state.json");
        if (!in) return;
        auto state = nlohmann::json::parse(in, nullptr, false);
        if (!state.is_object()) return;
        for (const auto& [name, unit] : state["units"].items())
            if (unit.contains("pid") && unit["pid"].get<int>() > 0) ::kill(unit["pid"].get<int>(), SIGKILL);
    }

private:
    // ScopedEnv that can be set again.
    class Env {
    public:
        Env(std::string name, std::optional<std::string> value) : name_(std::move(name)) { reset(value); }
        void reset(std::optional<std::string> value) {
            env_.reset();
            env_ = std::make_unique<leaf_test::ScopedEnv>(name_, std::move(value));
        }

    private:
        std::string name_;
        std::unique_ptr<leaf_test::ScopedEnv> env_;
    };

    leaf_test::TempDir dir_;
    fs::path home_, state_;
    Env config_env_, home_env_, state_env_, log_env_, fail_env_, units_env_, args_env_, delay_env_;
};

}  // namespace setup_test
