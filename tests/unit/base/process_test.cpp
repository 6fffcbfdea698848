// The running program as other parts see it: the path its executable was started from, also once
// an upgrade replaced the file, and whether another process runs this same program.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "base/process_ref.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using leaf_test::TempDir;
using Running = leaf_test::TestProcess;

// A copy of /bin/sleep at `relative`, executable.
fs::path sleeper(const TempDir& dir, const fs::path& relative) {
    const fs::path file = dir.path() / relative;
    fs::create_directories(file.parent_path());
    fs::copy_file("/bin/sleep", file);
    fs::permissions(file, fs::perms(0755));
    return file;
}

TEST(ProcessExecutable, NamesThePathStartedFromAlsoAfterTheFileWasReplaced) {
    TempDir dir;
    const fs::path exe = sleeper(dir, "usr/bin/ri-vidovo");
    Running program(exe);
    ASSERT_GT(program.pid(), 0);
    auto named = process_executable(program.pid());
    ASSERT_TRUE(named.ok()) << named.error().message();
    EXPECT_EQ(*named, exe);

    // An upgrade while it runs: the new file is renamed over the old one.
    const fs::path next = sleeper(dir, "usr/bin/.ri-vidovo.new");
    fs::rename(next, exe);
    named = process_executable(program.pid());
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(*named, exe);

    // Removed outright, it still names where it was started from.
    fs::remove(exe);
    named = process_executable(program.pid());
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(*named, exe);

    // A file whose own name ends like the kernel's mark keeps its whole name while it is in place.
    const fs::path odd = sleeper(dir, "opt/ri (deleted)");
    Running odd_program(odd);
    named = process_executable(odd_program.pid());
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(*named, odd);

    const pid_t ended = program.pid();
    program.end();
    EXPECT_FALSE(process_executable(ended).ok());
    EXPECT_EQ(process_executable(std::nullopt).value(), executable_path());
}

TEST(ProcessExecutable, RunsThisProgramOnlyForLiveProcessesOfThisExecutable) {
    EXPECT_TRUE(runs_this_program(::getpid()));
    for (long long bad : {0LL, -1LL, 1LL << 40}) EXPECT_FALSE(runs_this_program(bad)) << bad;

    // Another copy of this very program.
    auto same = Running::this_program();
    const pid_t child = same.pid();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(runs_this_program(child));

    // Another program, and a process that has ended.
    TempDir dir;
    Running other(sleeper(dir, "bin/other"));
    EXPECT_FALSE(runs_this_program(other.pid()));
    const pid_t ended = other.pid();
    other.end();
    EXPECT_FALSE(runs_this_program(ended));
    same.end();
    EXPECT_FALSE(runs_this_program(child));
}

TEST(CarriedProgram, LiesInTheLibexecFolderBesideBin) {
    EXPECT_EQ(carried_program(fs::path("/usr/bin/ri-vidovo"), "zv"), fs::path("/usr/libexec/ri-vidovo/zv"));
    EXPECT_EQ(carried_program(fs::path("/home/u/.local/bin/ri-vidovo"), "zvd"),
              fs::path("/home/u/.local/libexec/ri-vidovo/zvd"));
    EXPECT_EQ(carried_program(std::nullopt, "zv"), std::nullopt);
}

}  // namespace
}  // namespace vidovo
