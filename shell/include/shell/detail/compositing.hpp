// Whether the web view composites its frames or paints them straight into the window.
#pragma once

#include <filesystem>

namespace shell::detail {

// True when the computer offers a GPU to draw with: a DRM render node (renderD*) in `dri`.
// Without one, GL is Mesa's software renderer, and a composited frame costs the whole window's
// area in CPU time however little changed in it. The check can go once WebKit's software path
// composites only what changed (then compositing costs no more than painting without it).
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace shell::detail
