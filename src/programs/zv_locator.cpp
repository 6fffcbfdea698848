#include "programs/zv_locator.hpp"

#include <system_error>
#include <vector>

#include "base/paths.hpp"

namespace vidovo {

std::optional<ZvCli> find_zv_cli_from(const std::optional<std::filesystem::path>& exe,
                                      const std::optional<std::string>& home) {
    std::vector<ZvCli> candidates;
    // Installed, the executable's own folder is the shared `bin`: a `zv` there is the user's, not ours.
    if (auto carried = carried_program(exe, "zv")) candidates.push_back({std::move(*carried), true});
    if (home && !home->empty()) candidates.push_back({std::filesystem::path(*home) / ".local/bin/zv", false});
    for (const char* fixed : {"/usr/local/bin/zv", "/opt/homebrew/bin/zv", "/usr/bin/zv"})
        candidates.push_back({fixed, false});
    for (auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate.path, ec)) return std::move(candidate);
    }
    return std::nullopt;
}

std::optional<ZvCli> find_zv_cli() { return find_zv_cli_from(executable_path(), home_folder()); }

Error zv_not_found_error() {
    return make_error("not_found",
                      "the zv command line tool is not bundled with this build and is not installed on this machine.");
}

}  // namespace vidovo
