#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "base/text.hpp"

namespace vidovo {

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && *found->pw_dir) return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> executable_path() {
    auto path = process_executable(std::nullopt);
    if (!path) return std::nullopt;
    return std::move(*path);
}

std::optional<std::filesystem::path> xdg_dir(XdgKind kind) {
    struct Rule {
        const char* variable;
        const char* under_home;
    };
    static constexpr Rule rules[] = {
        {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_CACHE_HOME", ".cache"}};
    const Rule& rule = rules[static_cast<int>(kind)];
    if (const char* set = std::getenv(rule.variable); set && set[0] == '/') return std::filesystem::path(set);
    auto home = home_folder();
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / rule.under_home;
}

std::optional<std::filesystem::path> app_data_dir() {
    auto data = xdg_dir(XdgKind::data);
    if (!data) return std::nullopt;
    return *data / "dir.ud.idovez";
}

Result<std::filesystem::path, std::error_code> process_executable(std::optional<long long> pid) {
    const std::string link = pid ? "/proc/" + std::to_string(*pid) + "/exe" : std::string("/proc/self/exe");
    std::error_code ec;
    auto named = std::filesystem::read_symlink(link, ec);
    if (ec) return ec;
    if (named.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    // The kernel marks a running file that has been replaced or removed (an upgrade while it runs)
    // by this suffix. Its path without it is where the program was started from, and where the
    // new copy now stands: a login item or a check must name that path, not the marked one.
    constexpr std::string_view deleted = " (deleted)";
    const std::string& text = named.native();
    if (!text.ends_with(deleted)) return named;
    // A file whose own name ends so, still in place, keeps its name whole.
    struct stat running {
    }, at_name{};
    if (::stat(link.c_str(), &running) == 0 && ::stat(text.c_str(), &at_name) == 0 &&
        running.st_dev == at_name.st_dev && running.st_ino == at_name.st_ino)
        return named;
    return std::filesystem::path(text.substr(0, text.size() - deleted.size()));
}

std::optional<std::filesystem::path> carried_program(const std::optional<std::filesystem::path>& exe,
                                                     std::string_view name) {
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return (exe->parent_path() / ".." / "libexec" / "ri-vidovo" / std::string(name)).lexically_normal();
}

}  // namespace vidovo
