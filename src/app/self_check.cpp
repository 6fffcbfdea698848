#include "app/self_check.hpp"

#include <cstdlib>

#include "base/paths.hpp"
#include "platform/platform_info.hpp"
#include "stream/viewer.hpp"
#include "vidovo/app_config.hpp"

namespace vidovo {

nlohmann::json self_check(const std::vector<std::filesystem::path>& viewer_candidates, const std::optional<ZvCli>& zv) {
    const auto viewer = find_stream_viewer(viewer_candidates);
    auto searched = nlohmann::json::array();
    for (const auto& candidate : viewer_candidates) searched.push_back(path_text(candidate));
    // nlohmann::json keeps its members in a std::map: they come out in ascending byte order.
    nlohmann::json report;
    report["app"] = std::string(config::identity().version);
    report["os"] = os_name;
    report["viewer"] = viewer ? nlohmann::json(path_text(*viewer)) : nlohmann::json(nullptr);
    report["viewer_searched"] = std::move(searched);
    report["zv"] = zv ? nlohmann::json(path_text(zv->path)) : nlohmann::json(nullptr);
    report["zv_bundled"] = zv && zv->bundled;
    report["appimage"] = std::getenv("APPIMAGE") != nullptr;
    return report;
}

}  // namespace vidovo
