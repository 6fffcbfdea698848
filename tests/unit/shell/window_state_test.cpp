// The window-state file: round trip, files that are not fit to read, atomic replacement.
#include "shell/detail/window_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using namespace shell::detail;

// The state file sits two folders below a fresh temporary root, and neither folder exists when a
// test starts. A test therefore begins with nothing saved, and whatever it writes goes away with
// the root in TearDown.
class ShellWindowState : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/shell-state-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        path = root + "/config/app.id/.window-state.json";
    }
    void TearDown() override { fs::remove_all(root); }

    // Puts arbitrary bytes where the state file belongs, going round write_window_states. The
    // folders are made first because ofstream creates none, and the temporary stream closes at the
    // end of the statement, so a read that follows sees the whole text.
    void write_raw(const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Directory order is unspecified, so a caller that expects more than one name has to sort the
    // result before comparing.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) names.push_back(e.path().filename());
        return names;
    }

    std::string root, path;
};

TEST_F(ShellWindowState, RoundTripsEveryWindowAndCreatesAPrivateFolder) {
    // The two windows hold opposite values for each flag, and one has a position while the other
    // has none. A flag stuck at one value, or a missing position read back as 0,0, would break the
    // comparison.
    WindowStates states{
        {"main", {1240, 800, std::pair{-30, 2000}, true, false, true}},
        {"other", {400, 300, std::nullopt, false, true, false}},
    };
    // An empty optional means success; a failure comes back as text.
    ASSERT_EQ(write_window_states(path, states), std::nullopt);
    EXPECT_EQ(read_window_states(path), states);

    struct stat st {};
    ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing but the file itself is left in the folder (no temporary sibling).
    EXPECT_EQ(folder_entries(), std::vector<std::string>{".window-state.json"});
}

// A writer killed mid-write leaves its temporary; the next write removes it, but not one of a
// writer that still runs (this process's parent stands in for one), nor names that only look alike.
TEST_F(ShellWindowState, AWriteRemovesTheTemporaryAKilledWriterLeft) {
    write_raw("{}");
    const std::string folder = fs::path(path).parent_path();
    // The child leaves through _exit so that it runs none of the test program's exit handlers. It
    // must also be reaped by waitpid, since a zombie still counts as an existing process; after
    // that its pid stands for a writer that is gone.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string left = ".window-state.json.new." + std::to_string(dead);
    const std::string running = ".window-state.json.new." + std::to_string(getppid());
    for (const auto& name : {left, running, std::string(".window-state.json.new.x1"), std::string("other.new.1")})
        std::ofstream(folder + "/" + name) << std::string(1000, 'x');

    ASSERT_EQ(write_window_states(path, {{"main", {900, 700, std::nullopt, false, false, true}}}), std::nullopt);
    auto names = folder_entries();
    std::sort(names.begin(), names.end());
    // Of the four planted names just the dead writer's is missing here. Both lists are sorted
    // because the place of the name with the parent's pid depends on its digits.
    std::vector<std::string> kept{".window-state.json", ".window-state.json.new.x1", running, "other.new.1"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names, kept);
}

TEST_F(ShellWindowState, ReplacesAnExistingFileWhole) {
    ASSERT_EQ(write_window_states(path, {{"main", {900, 700, std::pair{1, 2}, false, false, true}}}), std::nullopt);
    // The first state has a position and this one has none, so a write that merged into the old
    // entry would leave 1,2 behind and fail.
    WindowStates later{{"main", {1000, 650, std::nullopt, false, false, true}}};
    ASSERT_EQ(write_window_states(path, later), std::nullopt);
    EXPECT_EQ(read_window_states(path), later);
}

TEST_F(ShellWindowState, FilesThatCannotBeReadGiveNoState) {
    EXPECT_TRUE(read_window_states(path).empty());  // missing
    // Besides the empty and the cut-off text, the list has valid JSON whose top level is not an
    // object, and 300 open brackets for deep nesting.
    for (const std::string& text : {std::string(), std::string("not json"), std::string("[1,2]"),
                                    std::string("\"main\""), std::string("{\"main\":"), std::string(300, '[')}) {
        write_raw(text);
        EXPECT_TRUE(read_window_states(path).empty()) << text;
    }
    fs::remove(path);
    fs::create_directories(path);  // a folder where the file should be
    EXPECT_TRUE(read_window_states(path).empty());
    fs::remove(path);
    // A FIFO would hold the main thread at start-up; a good state behind a link or past the
    // size limit is not read either.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_TRUE(read_window_states(path).empty());
    fs::remove(path);
    // The linked file comes from the normal writer, which leaves the link itself as the reason for
    // the refusal.
    const std::string good = root + "/elsewhere.json";
    ASSERT_EQ(write_window_states(good, {{"main", {900, 700, std::nullopt, false, false, true}}}), std::nullopt);
    fs::create_symlink(good, path);
    EXPECT_TRUE(read_window_states(path).empty());
    fs::remove(path);
    // Trailing spaces are legal JSON, so the entry stays well formed and the length, just over 1
    // MiB, is what rules it out.
    write_raw(
        "{\"main\":{\"width\":900,\"height\":700,\"maximized\":false,\"fullscreen\":false,"
        "\"decorations\":true}}" +
        std::string(1024 * 1024, ' '));
    EXPECT_TRUE(read_window_states(path).empty());
}

TEST_F(ShellWindowState, BadEntriesAreLeftOutOneByOne) {
    const std::string good = R"({"width":800,"height":600,"maximized":false,"fullscreen":false,"decorations":true})";
    // An entry with x but no y is dropped whole rather than read as a window without a position;
    // leaving out both, as the good entry does, is allowed.
    write_raw(R"({"good":)" + good +
              R"(,
        "no_height":{"width":800,"maximized":false,"fullscreen":false,"decorations":true},
        "zero":{"width":0,"height":600,"maximized":false,"fullscreen":false,"decorations":true},
        "huge":{"width":800,"height":99999999,"maximized":false,"fullscreen":false,"decorations":true},
        "text":{"width":"800","height":600,"maximized":false,"fullscreen":false,"decorations":true},
        "flag":{"width":800,"height":600,"maximized":1,"fullscreen":false,"decorations":true},
        "half_position":{"width":800,"height":600,"x":5,"maximized":false,"fullscreen":false,"decorations":true},
        "float_position":{"width":800,"height":600,"x":5.5,"y":1,"maximized":false,"fullscreen":false,
                          "decorations":true},
        "not_object":[800,600]})");
    auto states = read_window_states(path);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.at("good"), (WindowState{800, 600, std::nullopt, false, false, true}));
}

TEST_F(ShellWindowState, FailedWriteKeepsTheOldFileAndSaysWhy) {
    WindowStates old{{"main", {900, 700, std::nullopt, false, false, true}}};
    ASSERT_EQ(write_window_states(path, old), std::nullopt);
    fs::path folder = fs::path(path).parent_path();
    // Root ignores folder permissions, so make the temporary sibling impossible another way:
    // a path whose folder is a file.
    std::string impossible = path + "/nested.json";
    // The parent of this path is the regular state file, so neither a folder nor a temporary can
    // be made there, whoever runs the test.
    auto error = write_window_states(impossible, old);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(path), std::string::npos) << *error;
    EXPECT_EQ(read_window_states(path), old);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{".window-state.json"});
}

}  // namespace
