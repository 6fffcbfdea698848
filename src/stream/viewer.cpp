/*
 * Locates the stream viewer program on disk and reports on it. Candidate paths are built from the
 * resource folder and the executable's folder, and one search over them serves both the start
 * command and the page's report, so the two agree when given the same list. The search can change
 * a file's mode as it goes, so even asking for the report may make a viewer executable. The
 * configuration folder is prepared separately and does not depend on a viewer being found.
 */
#include "stream/viewer.hpp"

#include <unistd.h>

#include <algorithm>

#include <sys/stat.h>

#include "base/paths.hpp"
#include "core/process_state.hpp"

namespace vidovo {

namespace fs = std::filesystem;

namespace {

constexpr const char* viewer_name = "zv-stream-view";

// A file found without execute bits may be given them only when nobody but this user (or root)
// could have put it there or changed it: otherwise we would make someone else's file runnable and
// then run it.
bool may_make_executable(const struct stat& info) {
    const bool owner_trusted = info.st_uid == ::geteuid() || info.st_uid == 0;
    // Mode 0644 passes; 0664 fails because the group could have rewritten the file.
    return owner_trusted && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::vector<fs::path> stream_viewer_candidates_from(const std::optional<fs::path>& resource_dir,
                                                    const std::optional<fs::path>& exe) {
    std::vector<fs::path> candidates;
    if (resource_dir && !resource_dir->empty()) candidates.push_back(*resource_dir / "zv-stream" / viewer_name);
    // A bare program name such as "app" has no parent folder and adds no candidates.
    if (exe && exe->has_parent_path()) {
        const fs::path folder = exe->parent_path();
        // Order is priority, since the search stops at its first match. For /opt/app/bin/x the
        // first entry is /opt/app/bin/../Helpers/zv-stream/zv-stream-view, with the ".." left
        // unresolved.
        for (const char* place :
             {"../Helpers/zv-stream", "../Helpers", "zv-stream", "../lib/ZV/zv-stream", "../lib/zv-stream"})
            candidates.push_back(folder / place / viewer_name);
        candidates.push_back(folder / viewer_name);
    }
    return candidates;
}

std::vector<fs::path> stream_viewer_candidates() {
    std::optional<fs::path> resources;
    if (auto dir = resource_dir()) resources = fs::path(*dir);
    return stream_viewer_candidates_from(resources, executable_path());
}

std::optional<fs::path> find_stream_viewer(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        struct stat info {};
        // stat follows links, so the type, owner and mode judged below are those of the link's
        // target.
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if ((info.st_mode & 0111) != 0) return candidate;
        if (!may_make_executable(info)) continue;
        // A failed chmod is not fatal: starting the viewer then reports the real reason.
        (void)::chmod(candidate.c_str(), (info.st_mode & 07777) | 0755);
        return candidate;
    }
    return std::nullopt;
}

Error viewer_not_installed_error() {
    return make_error("not_installed", "The stream viewer is not part of this build yet.");
}

Result<ViewerCommand> viewer_command() {
    auto viewer = find_stream_viewer(stream_viewer_candidates());
    if (!viewer) return viewer_not_installed_error();
    return ViewerCommand{std::move(*viewer), {}};
}

nlohmann::ordered_json stream_env(const std::vector<fs::path>& candidates) {
    const auto viewer = find_stream_viewer(candidates);
    // Whole path components are compared, so the file name "zv-stream-view" does not itself count
    // as "zv-stream".
    const bool bundled = viewer && std::any_of(viewer->begin(), viewer->end(), [](const fs::path& part) {
                             return part == "zv-stream" || part == "Helpers";
                         });
    auto searched = nlohmann::ordered_json::array();
    for (const auto& candidate : candidates) searched.push_back(path_text(candidate));
    return {
        {"installed", viewer.has_value()},
        {"path", viewer ? nlohmann::ordered_json(path_text(*viewer)) : nlohmann::ordered_json(nullptr)},
        {"bundled", bundled},
        {"configured", nullptr},
        {"searched", std::move(searched)},
        {"can_configure", false},
    };
}

Result<fs::path> viewer_config_dir() {
    auto data = app_data_dir();
    if (!data) return make_error("io", "cannot find the home folder");
    const fs::path dir = *data / "stream-view";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return make_error("io", ec.message());
    // Replacing the mode also tightens a folder that already existed: 0755 becomes 0700. The
    // result in ec is not read, so a failure here still returns the folder.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);  // best effort
    return dir;
}

Status stream_set_client(const std::string&) {
    return make_error("forbidden", "this build always uses the RI Vidovo viewer that comes with it");
}

}  // namespace vidovo
