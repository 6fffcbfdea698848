// What local setup needs to know of the computer it runs on: where the running executable is, the
// home and configuration folders, the programs it drives and its waits. Built from the real
// process by the commands and the `--helper` mode; tests build their own, so nothing here reads
// the environment behind their back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/timings.hpp"

namespace vidovo {

struct SetupHost {
    // The running executable, as executable_path() reports it (symbolic links resolved; the path
    // it was started from also after an upgrade replaced the file).
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> home;
    // $XDG_CONFIG_HOME, or ~/.config.
    std::optional<std::filesystem::path> config_home;
    // The user's Desktop, Documents and Downloads folders by the XDG user dirs, named so.
    struct Place {
        std::string name;
        std::filesystem::path path;
    };
    std::vector<Place> user_places;
    // `systemctl`, found through PATH.
    std::optional<std::filesystem::path> systemctl;
    // The Tailscale tool, for this computer's own tailnet address.
    std::optional<std::string> tailscale;
    SetupTimings timings;
    TailscaleTimings tailscale_timings;
};

// The host of this process: executable_path(), HOME (else the user database), XDG_CONFIG_HOME (when
// absolute), the XDG user dirs file and PATH as they are now. Touches the file system.
SetupHost local_setup_host(const Timings& timings);

// The Desktop, Documents and Downloads folders of `home`: the XDG user dirs file
// (`config_home`/user-dirs.dirs) where it names them, and always the plain folders of those names.
// A user dir set to the home folder itself is passed over (it would cover everything).
std::vector<SetupHost::Place> user_places(const std::filesystem::path& home,
                                          const std::optional<std::filesystem::path>& config_home);

// The daemon's settings folder: `config_home`/ZV.
std::optional<std::filesystem::path> daemon_settings_dir(const SetupHost& host);

// Where this application carries its background helper: carried_program "zvd", so that it never
// shadows a `zvd` that ZV itself installs on PATH.
std::optional<std::filesystem::path> helper_program(const SetupHost& host);

// The helper program is there: a regular file (links followed) that may be executed.
bool bundle_has_helper(const SetupHost& host);

// Whether the executable runs from an installed location: below /usr, /opt or ~/.local, compared
// component by component. A copy unpacked anywhere else (Downloads, a build folder) is not set up
// as a service that outlives it.
bool runs_installed(const SetupHost& host);

// "Desktop", "Documents" or "Downloads" when the executable lies in that folder of the user; else
// nothing.
std::optional<std::string> protected_folder_of(const SetupHost& host);

// True when `path` is `folder` or lies below it, component by component (lexically).
bool path_is_below(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vidovo
