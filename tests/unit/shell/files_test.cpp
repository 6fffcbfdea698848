// The reader of small files from the user's folders: what it reads, what it refuses and why, and
// that nothing planted under the name holds it.
#include "shell/files.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using shell::FileFault;
using shell::Links;
using Kind = FileFault::Kind;

// Each test gets a new folder under /tmp, and whatever it plants there is removed with it.
class ShellFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name in place of the X's.
        char name[] = "/tmp/shell-files-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override { fs::remove_all(root); }
    // The temporary stream closes at the end of its statement, so the whole text is in the file
    // before the path is returned.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(root / name, std::ios::binary) << text;
        return (root / name).string();
    }
    fs::path root;
};

TEST_F(ShellFiles, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElse) {
    // Ten bytes is exactly the limit used below and must be read whole; the eleven of the next
    // file are the smallest size over it.
    write("ten", "0123456789");
    write("eleven", "0123456789A");
    fs::create_symlink(root / "ten", root / "link");
    // Tells the two link modes apart: refused, the link itself is the fault (ELOOP); followed, its
    // absent target is (ENOENT).
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_directory(root / "folder");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        Links links;
        // Either the text read or the fault. A fault holds its kind, the errno value or 0, and the
        // limit, which is set only for too_large.
        std::variant<std::string, FileFault> want;
    };
    const std::vector<Case> cases{
        {(root / "ten").string(), Links::refuse, std::string("0123456789")},
        {(root / "eleven").string(), Links::refuse, FileFault{Kind::too_large, 0, 10}},
        {(root / "link").string(), Links::follow, std::string("0123456789")},
        {(root / "link").string(), Links::refuse, FileFault{Kind::link, ELOOP, 0}},
        {(root / "dangling").string(), Links::refuse, FileFault{Kind::link, ELOOP, 0}},
        {(root / "dangling").string(), Links::follow, FileFault{Kind::missing, ENOENT, 0}},
        {(root / "absent").string(), Links::refuse, FileFault{Kind::missing, ENOENT, 0}},
        {(root / "folder").string(), Links::refuse, FileFault{Kind::not_regular, 0, 0}},
        // Nobody writes to the FIFO: a blocking open would never return.
        {(root / "fifo").string(), Links::refuse, FileFault{Kind::not_regular, 0, 0}},
        // A device that never ends.
        {"/dev/zero", Links::follow, FileFault{Kind::not_regular, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::read_small_file(c.path, 10, c.links), c.want) << c.path;
}

TEST_F(ShellFiles, FaultsAreWordedForPeople) {
    // The limit is worded in the largest unit that fits: 64 * 1024 reads as 64 KiB, while 10 stays
    // in bytes.
    EXPECT_EQ((FileFault{Kind::too_large, 0, shell::settings_file_limit}.why()), "it is larger than 1 MiB");
    EXPECT_EQ((FileFault{Kind::too_large, 0, 64 * 1024}.why()), "it is larger than 64 KiB");
    EXPECT_EQ((FileFault{Kind::too_large, 0, 10}.why()), "it is larger than 10 bytes");
    EXPECT_EQ((FileFault{Kind::not_regular, 0, 0}.why()), "it is not a regular file");
    // For a plain failure the words come from the errno value.
    EXPECT_EQ((FileFault{Kind::failed, EACCES, 0}.why()), "Permission denied");
}

// A pipe has no file size to look up beforehand, so the limit can only be kept by counting what is
// read.
TEST_F(ShellFiles, ALimitedReadOfAnOpenDescriptorStopsAtTheLimit) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Six bytes fit into the pipe's buffer, so the write does not wait for a reader. Closing the
    // write end afterwards gives the reader its end of file.
    ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
    ::close(fds[1]);
    EXPECT_EQ(shell::read_to_limit(fds[0], 5),
              (std::variant<std::string, FileFault>(FileFault{Kind::too_large, 0, 5})));
    ::close(fds[0]);
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
    ::close(fds[1]);
    // Six bytes with a limit of six: reaching the limit exactly is no fault, and the whole text
    // comes back.
    EXPECT_EQ(shell::read_to_limit(fds[0], 6), (std::variant<std::string, FileFault>(std::string("abcdef"))));
    ::close(fds[0]);
}

}  // namespace
