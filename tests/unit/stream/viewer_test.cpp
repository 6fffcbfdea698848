/*
 * Checks how the stream viewer program is found and reported. Candidate paths are built from the
 * resource folder and the executable's path, the first usable file among them is taken, and the
 * result comes back as a path, as JSON or as a command to run. The search tests lay out their own
 * files in temporary folders. One test sets the resource folder kept for the whole process and has
 * to clear it again, because the candidates built without arguments depend on it.
 */
#include "stream/viewer.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "core/process_state.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using leaf_test::TempDir;
namespace fs = std::filesystem;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so 0100644 gives
// 0644. A failed stat fails the test but does not end it: the zeroed struct then gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// An application laid out in a temporary folder: the executable in app/bin, resources in res.
class ViewerSearch : public ::testing::Test {
protected:
    // Has to stay the first member: the ones below are initialised from its path in declaration
    // order.
    TempDir tmp;
    fs::path exe = tmp.path() / "app/bin/ri-vidovo";
    fs::path resources = tmp.path() / "res";
    // None of these files exists yet. The list holds paths only, so a test can create files
    // afterwards and search the same list again.
    std::vector<fs::path> candidates = stream_viewer_candidates_from(resources, exe);

    fs::path bin() const { return exe.parent_path(); }
};

TEST_F(ViewerSearch, CandidatesInOrderAndWhatDropsThem) {
    // Paths compare element by element, so the ".." parts must be kept as written and not
    // resolved.
    const std::vector<fs::path> expected{
        resources / "zv-stream/zv-stream-view",
        bin() / "../Helpers/zv-stream/zv-stream-view",
        bin() / "../Helpers/zv-stream-view",
        bin() / "zv-stream/zv-stream-view",
        bin() / "../lib/ZV/zv-stream/zv-stream-view",
        bin() / "../lib/zv-stream/zv-stream-view",
        bin() / "zv-stream-view",
    };
    EXPECT_EQ(candidates, expected);
    // Each missing input drops only its own candidates: six are left without the resource folder,
    // one without the executable.
    EXPECT_EQ(stream_viewer_candidates_from(fs::path(), exe), std::vector(expected.begin() + 1, expected.end()));
    EXPECT_EQ(stream_viewer_candidates_from(resources, std::nullopt),
              std::vector(expected.begin(), expected.begin() + 1));
}

struct Placement {
    const char* what;
    std::vector<std::string> files;    // relative to the temp folder, mode 0755
    std::vector<std::string> folders;  // relative to the temp folder
    std::string chosen;                // relative; empty when nothing is found
    bool bundled;
};

TEST_F(ViewerSearch, ChoosesTheFirstRegularFile) {
    const Placement cases[] = {
        {"in the resource folder",
         {"res/zv-stream/zv-stream-view", "app/bin/zv-stream-view"},
         {},
         "res/zv-stream/zv-stream-view",
         true},
        {"directly in Helpers",
         {"app/Helpers/zv-stream-view", "app/bin/zv-stream-view"},
         {},
         "app/bin/../Helpers/zv-stream-view",
         true},
        {"only next to the executable", {"app/bin/zv-stream-view"}, {}, "app/bin/zv-stream-view", false},
        {"a folder in the first place is passed over",
         {"app/Helpers/zv-stream/zv-stream-view"},
         {"res/zv-stream/zv-stream-view"},
         "app/bin/../Helpers/zv-stream/zv-stream-view",
         true},
        {"under lib/ZV, in a zv-stream folder",
         {"app/lib/ZV/zv-stream/zv-stream-view"},
         {},
         "app/bin/../lib/ZV/zv-stream/zv-stream-view",
         true},
    };
    for (const auto& c : cases) {
        TempDir root;
        const auto rexe = root.path() / "app/bin/ri-vidovo";
        // Needed even when a case puts nothing in app/bin: the system resolves
        // "app/bin/../Helpers" only if app/bin exists.
        root.mkdir("app/bin");
        for (const auto& f : c.files) root.write(f, "#!/bin/sh\n", fs::perms(0755));
        for (const auto& d : c.folders) root.mkdir(d);
        const auto env = stream_env(stream_viewer_candidates_from(root.path() / "res", rexe));
        EXPECT_EQ(env["installed"], true) << c.what;
        EXPECT_EQ(env["path"], path_text(root.path() / c.chosen)) << c.what;
        EXPECT_EQ(env["bundled"], c.bundled) << c.what;
    }
}

TEST_F(ViewerSearch, GivesExecuteBitsOnlyToFilesNobodyElseControls) {
    // The search itself changes the mode: 0644 has no execute bit, so finding the file turns it
    // into 0755. Its being empty does not matter.
    const auto first = tmp.write("res/zv-stream/zv-stream-view", "", fs::perms(0644));
    EXPECT_EQ(find_stream_viewer(candidates), first);
    EXPECT_EQ(mode_of(first), 0755u);

    fs::permissions(first, fs::perms(0700));
    EXPECT_EQ(find_stream_viewer(candidates), first);
    EXPECT_EQ(mode_of(first), 0700u) << "a file with an execute bit is left alone";

    // Writable by the group: not made executable, not used; the walk goes on.
    fs::permissions(first, fs::perms(0664));
    // This is the seventh candidate, so the walk has to pass the refused first one and the five
    // absent ones between.
    const auto last = tmp.write("app/bin/zv-stream-view", "", fs::perms(0755));
    EXPECT_EQ(find_stream_viewer(candidates), last);
    EXPECT_EQ(mode_of(first), 0664u);

    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // Back to the mode that was accepted and raised to 0755 above, so that the owner is the only
    // difference left.
    fs::permissions(first, fs::perms(0644));
    ASSERT_EQ(::chown(first.c_str(), 4242, 4242), 0);
    EXPECT_EQ(find_stream_viewer(candidates), last);
    EXPECT_EQ(mode_of(first), 0644u);
}

TEST_F(ViewerSearch, ReportsASearchThatFoundNothing) {
    const auto env = stream_env(candidates);
    std::string searched;
    // Builds the JSON list by hand, without escaping, in candidate order. The whole text is
    // compared, which also fixes the order of the keys.
    for (const auto& c : candidates) searched += (searched.empty() ? "\"" : ",\"") + c.string() + "\"";
    EXPECT_EQ(env.dump(), R"({"installed":false,"path":null,"bundled":false,"configured":null,"searched":[)" +
                              searched + R"(],"can_configure":false})");
}

TEST(ViewerCommand, UsesTheStoredResourceFolder) {
    TempDir tmp;
    const auto viewer = tmp.write("zv-stream/zv-stream-view", "", fs::perms(0755));
    set_resource_dir(tmp.path().string());
    const auto found = viewer_command();
    // Cleared before the first assertion, since a failing ASSERT_TRUE returns at once and would
    // leave the folder set for later tests.
    set_resource_dir(std::nullopt);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->program, viewer);
    EXPECT_TRUE(found->args.empty());
    EXPECT_EQ(stream_viewer_candidates().size(), 6u) << "no resource folder, no first candidate";
}

TEST(StreamSetClient, RefusesEveryPath) {
    const auto refused = stream_set_client("/usr/bin/zv-stream-view");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "forbidden: this build always uses the RI Vidovo viewer that comes with it");
}

}  // namespace
}  // namespace vidovo
