// The `--self-check` report: where the stream viewer and the `zv` tool are found.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "programs/zv_locator.hpp"

namespace vidovo {

// The self-check object {app, appimage, os, viewer, viewer_searched, zv, zv_bundled}, members in
// ascending order: where the stream viewer and the `zv` tool are found.
nlohmann::json self_check();

// The same from given viewer candidates and located tool.
nlohmann::json self_check_of(const std::vector<std::filesystem::path>& viewer_candidates, const std::optional<ZvCli>& zv);

}  // namespace vidovo
