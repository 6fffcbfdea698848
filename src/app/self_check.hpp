// The `--self-check` report: where the stream viewer and the `zv` tool are found.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "programs/zv_locator.hpp"

namespace vidovo {

// The self-check object {app, appimage, os, viewer, viewer_searched, zv, zv_bundled}, members in
// ascending order: where the stream viewer is found among its candidates
// (stream_viewer_candidates()) and the located `zv` tool (find_zv_cli()).
nlohmann::json self_check(const std::vector<std::filesystem::path>& viewer_candidates, const std::optional<ZvCli>& zv);

}  // namespace vidovo
