// The places a transfer never reads from or writes into: credential and configuration folders,
// the ZV programs' own data, autostart folders and shell start-up files.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {

namespace {

using Run = std::vector<std::string_view>;

// Runs of components matched anywhere in a path. ".config/zv" also covers the daemon's settings
// folder ".config/ZV" here, since names are compared without regard to ASCII letter case.
const std::vector<Run>& protected_runs() {
    static const std::vector<Run> runs = {
        {".ssh"},
        {".gnupg"},
        {".aws"},
        {".config", "zv"},
        {".config", "gcloud"},
        {".azure"},
        {".kube"},
        {".docker"},
        {"Library", "Keychains"},
        {"Library", "LaunchAgents"},
        {"Library", "LaunchDaemons"},
        {"Library", "Application Support", "div.az.desktop"},
        {"Library", "Application Support", "dir.ud.idovez"},
        {"Library", "Application Support", "zed.ev.uriz"},
        {".config", "systemd"},
        {".config", "autostart"},
        {".local", "share", "div.az.desktop"},
        {".local", "share", "dir.ud.idovez"},
        {"AppData", "Roaming", "div.az.desktop"},
        {"AppData", "Roaming", "dir.ud.idovez"},
        {"Start Menu", "Programs", "Startup"},
    };
    return runs;
}

// Matched against the last component only.
constexpr std::array<std::string_view, 13> protected_file_names = {
    ".zshrc",   ".zshenv",    ".zprofile", ".zlogin", ".bashrc", ".bash_profile",    ".bash_login",
    ".profile", ".gitconfig", ".netrc",    ".npmrc",  ".pypirc", ".git-credentials",
};

// Only where something is written: a repository's hooks and settings run or steer code.
const std::vector<Run>& extra_runs() {
    static const std::vector<Run> runs = {{".git", "hooks"}, {".git", "config"}};
    return runs;
}

bool same_name(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// The components as the path parser sees them: the root on its own, no "." and no empty name
// that a trailing or repeated separator leaves. The table holds ASCII names only, so comparing
// the raw bytes gives the same answers as comparing repaired text would.
std::vector<std::string> components_of(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        parts.push_back(text);
    }
    return parts;
}

bool any_run(const std::vector<std::string>& components, const std::vector<Run>& runs) {
    return std::any_of(runs.begin(), runs.end(), [&](const Run& run) { return contains_sequence(components, run); });
}

}  // namespace

bool contains_sequence(const std::vector<std::string>& components, const std::vector<std::string_view>& run) {
    if (run.size() > components.size()) return false;
    for (std::size_t start = 0; start + run.size() <= components.size(); ++start) {
        if (std::equal(run.begin(), run.end(), components.begin() + static_cast<std::ptrdiff_t>(start),
                       [](std::string_view want, const std::string& have) { return same_name(have, want); }))
            return true;
    }
    return false;
}

namespace {

// The daemon's settings folder wherever the XDG rules put it: the path lies in it when the folder's
// components start the path.
bool inside_daemon_settings(const std::vector<std::string>& components) {
    const auto config = xdg_dir(XdgKind::config);
    if (!config) return false;
    auto settings = components_of(*config / "ZV");
    if (settings.size() > components.size()) return false;
    return std::equal(settings.begin(), settings.end(), components.begin(),
                      [](const std::string& a, const std::string& b) { return same_name(a, b); });
}

}  // namespace

bool is_protected_place(const std::filesystem::path& path, bool with_extra) {
    const auto components = components_of(path);
    if (any_run(components, protected_runs())) return true;
    if (inside_daemon_settings(components)) return true;
    if (!components.empty()) {
        const std::string& last = components.back();
        if (std::any_of(protected_file_names.begin(), protected_file_names.end(),
                        [&](std::string_view name) { return same_name(last, name); }))
            return true;
    }
    return with_extra && any_run(components, extra_runs());
}

}  // namespace vidovo::xfer
