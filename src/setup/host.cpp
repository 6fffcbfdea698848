#include "setup/host.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <variant>

#include <shell/files.hpp>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "programs/child.hpp"
#include "programs/tailscale.hpp"

namespace vidovo {

namespace fs = std::filesystem;

namespace {

// One value of user-dirs.dirs: "$HOME/Name" or "/absolute"; anything else is not understood.
std::optional<fs::path> user_dir_value(std::string_view value, const fs::path& home) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    if (value.find('\\') != std::string_view::npos) return std::nullopt;
    if (value.starts_with("$HOME")) {
        auto rest = value.substr(5);
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        return rest.empty() ? home : home / std::string(rest);
    }
    if (value.starts_with('/')) return fs::path(std::string(value));
    return std::nullopt;
}

}  // namespace

bool path_is_below(const fs::path& path, const fs::path& folder) {
    const auto p = path.lexically_normal();
    const auto f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    return true;
}

std::vector<SetupHost::Place> user_places(const fs::path& home, const std::optional<fs::path>& config_home) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> names{{
        {"XDG_DESKTOP_DIR", "Desktop"},
        {"XDG_DOCUMENTS_DIR", "Documents"},
        {"XDG_DOWNLOAD_DIR", "Downloads"},
    }};
    std::vector<SetupHost::Place> places;
    if (config_home) {
        // The user may keep this file as a link (a dotfiles folder); it is only read, never written.
        auto read = shell::read_small_file((*config_home / "user-dirs.dirs").native(), shell::settings_file_limit,
                                           shell::Links::follow);
        std::istringstream in(std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "");
        std::string line;
        while (std::getline(in, line)) {
            for (const auto& [key, name] : names) {
                if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
                auto dir = user_dir_value(std::string_view(line).substr(key.size() + 1), home);
                if (dir && dir->lexically_normal() != home.lexically_normal())
                    places.push_back({std::string(name), *dir});
            }
        }
    }
    for (const auto& [key, name] : names) places.push_back({std::string(name), home / std::string(name)});
    return places;
}

SetupHost local_setup_host(const Timings& timings) {
    SetupHost host;
    host.executable = executable_path();
    if (auto home = home_folder()) host.home = fs::path(*home);
    host.config_home = xdg_dir(XdgKind::config);
    if (host.home) host.user_places = user_places(*host.home, host.config_home);
    host.systemctl = find_in_path("systemctl");
    host.tailscale = find_tailscale_binary();
    host.timings = timings.setup;
    host.tailscale_timings = timings.tailscale;
    return host;
}

std::optional<fs::path> daemon_settings_dir(const SetupHost& host) {
    if (!host.config_home) return std::nullopt;
    return *host.config_home / "ZV";
}

std::optional<fs::path> helper_program(const SetupHost& host) { return carried_program(host.executable, "zvd"); }

bool bundle_has_helper(const SetupHost& host) {
    auto program = helper_program(host);
    if (!program) return false;
    struct stat info {};
    return ::stat(program->c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(program->c_str(), X_OK) == 0;
}

bool runs_installed(const SetupHost& host) {
    if (!host.executable) return false;
    if (path_is_below(*host.executable, "/usr") || path_is_below(*host.executable, "/opt")) return true;
    return host.home && path_is_below(*host.executable, *host.home / ".local");
}

std::optional<std::string> protected_folder_of(const SetupHost& host) {
    if (!host.executable) return std::nullopt;
    for (const auto& place : host.user_places)
        if (path_is_below(*host.executable, place.path)) return place.name;
    return std::nullopt;
}

}  // namespace vidovo
