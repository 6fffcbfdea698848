#include "setup/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <shell/files.hpp>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "base/process_ref.hpp"
#include "base/text.hpp"

namespace vidovo {

namespace fs = std::filesystem;

namespace {

std::string why(int error) { return std::strerror(error); }

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and answers close's error (0 when none).
    int close_now() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int fd_;
};

int write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int sync_fd(int fd) {
    int r;
    do r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

// The process id in "<name>.new.<pid>" when `entry` is a temporary sibling of `name` so named.
std::optional<long long> temporary_owner(std::string_view entry, const std::string& name) {
    if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(".new.")) return std::nullopt;
    const auto digits = entry.substr(name.size() + 5);
    long long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
        end != digits.data() + digits.size())
        return std::nullopt;
    return pid;
}

// A kill while a file was being replaced leaves its temporary sibling behind, as large as the file
// itself. Those of processes that no longer run this program are removed; a writer still at work
// (another instance, the --helper mode) keeps its own.
void remove_stale_temporaries(int dir, const std::string& name) {
    const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const auto owner = temporary_owner(entry->d_name, name);
        if (owner && *owner != ::getpid() && !runs_this_program(*owner)) stale.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const auto& entry : stale) {
        struct stat info {};
        if (::fstatat(dir, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ::unlinkat(dir, entry.c_str(), 0);
    }
}

Error link_refused(const fs::path& file) {
    return setup_error(path_text(file) + " is a link; RI Vidovo will not write through it");
}

}  // namespace

Status ensure_folder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        // Each missing component is made private; existing ones are left as they are.
        fs::path partial;
        for (const auto& part : folder) {
            partial /= part;
            if (partial == partial.root_path()) continue;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return setup_error("cannot create " + path_text(folder) + ": " + why(errno));
        }
        if (::lstat(folder.c_str(), &info) != 0)
            return setup_error("cannot create " + path_text(folder) + ": " + why(errno));
    }
    if (!S_ISDIR(info.st_mode))
        return setup_error(path_text(folder) + " is a link or not a folder; RI Vidovo will not write there");
    return success();
}

Result<std::optional<std::string>> read_settings_text(const fs::path& file) {
    auto read = shell::read_small_file(file.native(), shell::settings_file_limit, shell::Links::refuse);
    if (const auto* fault = std::get_if<shell::FileFault>(&read)) {
        if (fault->kind == shell::FileFault::Kind::missing) return std::optional<std::string>();
        if (fault->kind == shell::FileFault::Kind::link) return link_refused(file);
        return setup_error("cannot read " + path_text(file) + ": " + fault->why());
    }
    auto& text = std::get<std::string>(read);
    if (!is_valid_utf8(text)) return setup_error("cannot read " + path_text(file) + ": it is not UTF-8 text");
    return std::optional<std::string>(std::move(text));
}

Status write_file_atomically(const fs::path& file, const std::string& text, mode_t mode) {
    const fs::path folder = file.parent_path();
    const std::string name = file.filename().native();
    const std::string temp = name + ".new." + std::to_string(::getpid());
    // Everything below happens relative to the folder as opened here, so a folder swapped for a
    // link meanwhile is not followed.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.get() < 0) return setup_error("cannot write " + path_text(file) + ": " + why(errno));
    struct stat info {};
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return link_refused(file);

    // A temporary file of an earlier run that died is ours to replace; so are those that other
    // runs of this program left when they were killed.
    ::unlinkat(dir.get(), temp.c_str(), 0);
    remove_stale_temporaries(dir.get(), name);
    Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (out.get() < 0) return setup_error("cannot write " + path_text(file) + ": " + why(errno));
    auto abandon = [&](const std::string& what, int error) -> Status {
        out.close_now();
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return setup_error(what + path_text(file) + ": " + why(error));
    };
    if (int error = write_all(out.get(), text)) return abandon("cannot write ", error);
    if (int error = sync_fd(out.get())) return abandon("cannot write ", error);
    if (int error = out.close_now()) return abandon("cannot write ", error);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return abandon("cannot replace ", errno);
    // The new file is in place either way; a folder that cannot be synced only makes the rename
    // less certain to survive a power cut, which is no reason to report the write as failed.
    sync_fd(dir.get());
    return success();
}

Status remove_file_durably(const fs::path& file) {
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) return success();
        return setup_error("cannot remove " + path_text(file) + ": " + why(errno));
    }
    Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) sync_fd(dir.get());
    return success();
}

}  // namespace vidovo
