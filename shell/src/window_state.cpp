/*
 * Loads and saves window states as one JSON object keyed by window label. Reading is forgiving: a
 * file that cannot be used gives an empty map, and a bad entry is dropped without touching the
 * others. Writing builds the whole text in memory and gives it to `write_file_atomically`, which
 * fills a temporary beside the target, syncs it and renames it into place, so a reader sees either
 * the old contents or the new. Write failures come back as text, and an empty optional means
 * success.
 */
#include "shell/detail/window_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "errno_text.hpp"
#include "shell/detail/message.hpp"
#include "shell/files.hpp"
#include "shell/json.hpp"

namespace shell::detail {

using nlohmann::json;

namespace {

// Window sizes and positions that X11 and GDK can represent.
constexpr int max_extent = 32767;
constexpr int max_coordinate = 1 << 20;

// The range is checked on the wide value before narrowing: 4294967297 is refused as a width
// instead of turning into 1. A fraction such as 800.0 is refused too.
std::optional<int> read_int(const json& entry, const char* key, int low, int high) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<long long>();
    if (v < low || v > high) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<bool> read_bool(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<WindowState> read_entry(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto width = read_int(entry, "width", 1, max_extent);
    auto height = read_int(entry, "height", 1, max_extent);
    auto maximized = read_bool(entry, "maximized");
    auto fullscreen = read_bool(entry, "fullscreen");
    auto decorations = read_bool(entry, "decorations");
    // All five fields are required; one that is missing, mistyped or out of range drops the whole
    // entry, so no half-filled state is returned.
    if (!width || !height || !maximized || !fullscreen || !decorations) return std::nullopt;
    WindowState state{*width, *height, std::nullopt, *maximized, *fullscreen, *decorations};
    bool has_x = entry.contains("x"), has_y = entry.contains("y");
    // A position is optional but comes as a pair: neither key leaves it unset, while "x" without a
    // valid "y" refuses the entry.
    if (has_x || has_y) {
        auto x = read_int(entry, "x", -max_coordinate, max_coordinate);
        auto y = read_int(entry, "y", -max_coordinate, max_coordinate);
        if (!x || !y) return std::nullopt;
        state.position = std::pair{*x, *y};
    }
    return state;
}

using impl::errno_text;

// Creates each missing parent in turn: for "/a/b" first "/a", then "/a/b". The search starts at
// index 1, so a leading slash never yields an empty name. Folders that already exist keep their
// mode; 0700 is only for new ones.
std::optional<std::string> ensure_private_folder(const std::string& folder) {
    if (folder.empty()) return std::nullopt;
    std::size_t pos = 0;
    while ((pos = folder.find('/', pos + 1)) != std::string::npos) {
        if (mkdir(folder.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST)
            return errno_text("cannot create " + folder.substr(0, pos));
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_text("cannot create " + folder);
    return std::nullopt;
}

// Closes a descriptor on every path out of a function.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

WindowStates read_window_states(const std::string& path) {
    auto read = read_small_file(path, settings_file_limit, Links::refuse);
    const auto* text = std::get_if<std::string>(&read);
    if (!text) return {};
    auto parsed = read_json(*text);
    const json* root = std::get_if<json>(&parsed);
    if (!root || !root->is_object()) return {};
    WindowStates states;
    for (const auto& [label, entry] : root->items()) {
        if (auto state = read_entry(entry)) states.emplace(label, *state);
    }
    return states;
}

std::optional<std::string> write_window_states(const std::string& path, const WindowStates& states) {
    json root = json::object();
    for (const auto& [label, s] : states) {
        json entry = {{"width", s.width},
                      {"height", s.height},
                      {"maximized", s.maximized},
                      {"fullscreen", s.fullscreen},
                      {"decorations", s.decorations}};
        // The keys are written together or not at all, as `read_entry` demands.
        if (s.position) {
            entry["x"] = s.position->first;
            entry["y"] = s.position->second;
        }
        root[label] = std::move(entry);
    }
    return write_file_atomically(path, json_text(root));
}

namespace {

// Removes "<name>.new.<pid>" beside `name` in `folder` where no process of that id runs any more.
void remove_stale_temporaries(const std::string& folder, const std::string& name) {
    DIR* listing = opendir(folder.c_str());
    if (!listing) return;
    const std::string prefix = name + ".new.";
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view entry_name(entry->d_name);
        if (!entry_name.starts_with(prefix)) continue;
        const auto digits = entry_name.substr(prefix.size());
        long pid = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // The whole rest of the name must be a positive number, so "12abc" is left alone. Zero and
        // negative ids must not reach kill, where they stand for process groups.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to ask
        stale.emplace_back(entry_name);
    }
    closedir(listing);
    // Deleting waits until the listing is closed, so the folder does not change while it is being
    // read. lstat does not follow links, so only regular files are removed.
    for (const auto& entry : stale) {
        const std::string file = folder + "/" + entry;
        struct stat info {};
        if (lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) unlink(file.c_str());
    }
}

}  // namespace

std::optional<std::string> write_file_atomically(const std::string& path, const std::string& contents) {
    auto slash = path.rfind('/');
    // "state.json" gives ".", "/state.json" gives "/", and "/a/state.json" gives "/a".
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (auto error = ensure_private_folder(folder)) return error;

    // The temporary is named after this process, so that one a killed writer left behind is known
    // for what it is and removed by the next write (a random name would stay for ever).
    remove_stale_temporaries(folder, path.substr(slash == std::string::npos ? 0 : slash + 1));
    // It sits in the target's own folder because rename cannot cross file systems. Two writes to
    // one path within this process must not overlap, as they would share this name.
    std::string temp = path + ".new." + std::to_string(getpid());
    // A leftover bearing this process's own id survives the cleanup above, since that id is
    // running, and O_EXCL would then refuse to create the file.
    unlink(temp.c_str());
    Fd file{open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return errno_text("cannot create a file beside " + path);
    // The reason is taken before unlink, which may overwrite errno.
    auto fail = [&](const std::string& what) {
        std::string reason = errno_text(what);
        unlink(temp.c_str());
        return reason;
    };
    std::size_t done = 0;
    // write may take only part of the data, so each round goes on from `done`.
    while (done < contents.size()) {
        ssize_t n = write(file.fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot write " + temp);
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (fsync(file.fd) != 0) return fail("cannot sync " + temp);
    if (rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace " + path);
    // Syncing the folder makes the rename itself last through a crash. A failure here is not
    // reported, since the new contents are already in place.
    Fd dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) fsync(dir.fd);
    return std::nullopt;
}

}  // namespace shell::detail
