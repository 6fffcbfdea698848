// `local_list`: one folder of this computer for the local pane of the file screens.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "files/files.hpp"

namespace vidovo {
namespace {

using ordered_json = nlohmann::ordered_json;

// The system's description and number, as the page shows every local failure.
std::string os_error_text(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::shared_ptr<DIR>;

struct Entry {
    std::string name;   // as text
    std::string lower;  // the name's full lower case, the sort key
    std::string path;
    const char* kind;
    std::uint64_t size;
    ordered_json modified;
};

std::string join_listed(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Reads every entry of an open folder; the system error text when a read fails.
Result<std::vector<Entry>> read_entries(const std::string& folder, DIR* dir) {
    std::vector<Entry> entries;
    const int fd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            if (errno != 0) return make_error("", os_error_text(errno));
            break;
        }
        const std::string raw = item->d_name;
        if (raw == "." || raw == "..") continue;
        std::string name = lossy_utf8(raw);
        if (!name.empty() && name.front() == '.') continue;
        struct stat info {};
        if (::fstatat(fd, raw.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The folder read usually names the type; the status just taken answers when it does not.
        const bool symlink = item->d_type == DT_UNKNOWN ? S_ISLNK(info.st_mode) : item->d_type == DT_LNK;
        const char* kind = S_ISDIR(info.st_mode) ? "dir" : symlink ? "symlink" : "file";
        Entry entry{std::move(name),
                    {},
                    lossy_utf8(join_listed(folder, raw)),
                    kind,
                    static_cast<std::uint64_t>(info.st_size),
                    utc_timestamp(info.st_mtim.tv_sec, info.st_mtim.tv_nsec)};
        entry.lower = unicode_lower(entry.name);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

ordered_json utc_timestamp(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t nanos_per_second = 1'000'000'000;
    if (nanoseconds < 0 && nanoseconds > -nanos_per_second && seconds > INT64_MIN) {
        --seconds;
        nanoseconds += nanos_per_second;
    }
    if (nanoseconds < 0 || nanoseconds >= nanos_per_second || seconds < 0) return nullptr;

    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar, counted in
    // 400-year eras from 0000-03-01 so that the leap day ends each year.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
    const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    char text[64];
    std::snprintf(text, sizeof text,
                  "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64 "Z", year, month,
                  day, rest / 3600, rest % 3600 / 60, rest % 60);
    return std::string(text);
}

asio::awaitable<Result<ordered_json>> local_list(Runtime& runtime, std::string path) {
    auto opened = co_await runtime.try_blocking([&path]() -> Result<DirPtr> {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return make_error("", path + ": " + os_error_text(errno));
        return DirPtr(dir, DirCloser{});
    });
    if (!opened) co_return make_error("", path + ": background task failed");
    if (!*opened) co_return opened->error();

    // The folder stays open through `opened`; the task gets only a plain pointer, and is named
    // before the co_await (see base/await.hpp).
    auto task = [&path, dir = opened->value().get()] { return read_entries(path, dir); };
    auto read = co_await runtime.try_blocking(std::move(task));
    if (!read) co_return make_error("", "background task failed");
    if (!*read) co_return read->error();

    auto& entries = read->value();
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const bool a_dir = std::string_view(a.kind) == "dir", b_dir = std::string_view(b.kind) == "dir";
        if (a_dir != b_dir) return a_dir;
        return a.lower < b.lower;
    });
    ordered_json list = ordered_json::array();
    for (auto& entry : entries) {
        list.push_back({{"name", std::move(entry.name)},
                        {"path", std::move(entry.path)},
                        {"kind", entry.kind},
                        {"size", entry.size},
                        {"modified", std::move(entry.modified)}});
    }
    co_return list;
}

}  // namespace vidovo
