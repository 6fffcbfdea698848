// Whether the computer has a GPU to composite with: a DRM render node among the device files.
#include "shell/detail/compositing.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using shell::detail::has_render_node;

TEST(ShellCompositing, OnlyARenderNodeCountsAsAGpu) {
    char name[] = "/tmp/shell-dri-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const fs::path dri = name;

    EXPECT_FALSE(has_render_node(dri / "missing"));  // no /dev/dri at all: a container, Xvfb
    EXPECT_FALSE(has_render_node(dri));              // an empty one
    // A display controller's card alone draws nothing for the page.
    std::ofstream(dri / "card0").put('x');
    fs::create_directory(dri / "by-path");
    EXPECT_FALSE(has_render_node(dri));
    std::ofstream(dri / "renderD128").put('x');
    EXPECT_TRUE(has_render_node(dri));
    // A folder that cannot be read is one without a GPU to use, not a failure.
    if (geteuid() != 0) {
        fs::permissions(dri, fs::perms::none);
        EXPECT_FALSE(has_render_node(dri));
        fs::permissions(dri, fs::perms::owner_all);
    }
    fs::remove_all(dri);
}

}  // namespace
