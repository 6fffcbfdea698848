// The daemon's settings files: what setup writes into them, what it leaves alone, and that a
// failed write leaves the old file whole and no temporary file behind.
#include "setup/settings.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "setup/files.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using leaf_test::read_file;
using leaf_test::TempDir;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DaemonSettings, MissingFolderAndFilesAreMadePrivate) {
    TempDir dir;
    const fs::path folder = dir.path() / "config/ZV";
    ASSERT_TRUE(write_daemon_settings(folder).ok());
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(dir.path() / "config").permissions(), fs::perms(0700));
    EXPECT_EQ(read_file(folder / "config.json"), "{\n  \"connect_only\": true\n}\n");
    EXPECT_EQ(read_file(folder / "connect.json"), "{\n  \"mode\": \"direct\"\n}\n");
    EXPECT_EQ(fs::status(folder / "config.json").permissions() & fs::perms(0077), fs::perms::none);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"config.json", "connect.json"}));
}

TEST(DaemonSettings, TransformsKeepOtherMembersAndRefuseWhatTheyCannotRead) {
    struct Case {
        const char* name;
        std::function<Result<std::string>(const std::optional<std::string>&)> transform;
        std::optional<std::string> current;
        std::optional<std::string> want;  // nothing: the "not readable" error
    };
    const std::vector<Case> cases{
        {"only blanks", set_connect_only, " \n\t", "{\n  \"connect_only\": true\n}\n"},
        {"false becomes true, others kept", set_connect_only, R"({"z":1,"connect_only":false,"a":{"b":[1,2]}})",
         "{\n  \"a\": {\n    \"b\": [\n      1,\n      2\n    ]\n  },\n  \"connect_only\": true,\n  \"z\": 1\n}\n"},
        {"a text value is replaced", set_connect_only, R"({"connect_only":"yes"})", "{\n  \"connect_only\": true\n}\n"},
        {"an array", set_connect_only, "[1]", std::nullopt},
        {"not JSON", set_connect_only, "connect_only = true", std::nullopt},
        {"both is kept", set_direct_mode, R"({"mode":"both","relay":"x"})",
         "{\n  \"mode\": \"both\",\n  \"relay\": \"x\"\n}\n"},
        {"another mode becomes direct", set_direct_mode, R"({"mode":"relay","port":7314})",
         "{\n  \"mode\": \"direct\",\n  \"port\": 7314\n}\n"},
        {"a mode that is not text", set_direct_mode, R"({"mode":3})", "{\n  \"mode\": \"direct\"\n}\n"},
        {"a number", set_direct_mode, "42", std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = c.transform(c.current);
        if (c.want) {
            ASSERT_TRUE(out.ok()) << c.name;
            EXPECT_EQ(*out, *c.want) << c.name;
        } else {
            ASSERT_FALSE(out.ok()) << c.name;
        }
    }
    EXPECT_EQ(set_connect_only(std::string("[]")).error().text(),
              "the existing connect_only settings file is not readable; RI Vidovo left it alone");
    EXPECT_EQ(set_direct_mode(std::string("x")).error().text(),
              "the existing mode settings file is not readable; RI Vidovo left it alone");
}

TEST(DaemonSettings, AFileInTheWrittenFormIsNotRewritten) {
    TempDir dir;
    const fs::path folder = dir.mkdir("ZV");
    dir.write("ZV/config.json", "{\n  \"connect_only\": true\n}\n", fs::perms(0644));
    dir.write("ZV/connect.json", "{\"mode\":   \"both\"}", fs::perms(0644));
    const fs::path config = folder / "config.json";
    const fs::path connect = folder / "connect.json";
    struct stat before {};
    ASSERT_EQ(::stat(config.c_str(), &before), 0);
    const auto inode = before.st_ino;
    ASSERT_TRUE(write_daemon_settings(folder).ok());
    struct stat after {};
    ASSERT_EQ(::stat(config.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, inode);
    EXPECT_EQ(fs::status(config).permissions(), fs::perms(0644));
    // The same content in another spacing is rewritten in the written form.
    EXPECT_EQ(read_file(connect), "{\n  \"mode\": \"both\"\n}\n");
}

TEST(DaemonSettings, UnreadableFilesAndLinksAreLeftAlone) {
    TempDir dir;
    const fs::path folder = dir.mkdir("ZV");
    dir.write("ZV/config.json", "[\"not an object\"]");
    auto done = write_daemon_settings(folder);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "the existing connect_only settings file is not readable; RI Vidovo left it alone");
    EXPECT_EQ(read_file(folder / "config.json"), "[\"not an object\"]");
    EXPECT_FALSE(fs::exists(folder / "connect.json"));

    // A link is refused even when it points at a good file.
    dir.write("elsewhere.json", "{\"mode\":\"direct\"}");
    fs::remove(folder / "config.json");
    fs::create_symlink(dir.path() / "elsewhere.json", folder / "connect.json");
    done = write_daemon_settings(folder);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(),
              (folder / "connect.json").string() + " is a link; RI Vidovo will not write through it");
    EXPECT_EQ(read_file(dir.path() / "elsewhere.json"), "{\"mode\":\"direct\"}");

    // So is a linked settings folder, and a file where the folder belongs.
    fs::create_symlink(folder, dir.path() / "ZV-link");
    done = write_daemon_settings(dir.path() / "ZV-link");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(),
              (dir.path() / "ZV-link").string() + " is a link or not a folder; RI Vidovo will not write there");
    dir.write("plain", "x");
    EXPECT_FALSE(write_daemon_settings(dir.path() / "plain").ok());

    // Text that is not UTF-8 is not read as settings.
    fs::remove(folder / "connect.json");
    dir.write("ZV/config.json", "{\"a\":\"\xff\"}");
    done = write_daemon_settings(folder);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().text().find("cannot read"), std::string::npos);
}

TEST(DaemonSettings, AFifoOrAHugeFileIsRefusedAtOnceAndLeftAsItIs) {
    TempDir dir;
    const fs::path folder = dir.mkdir("ZV");
    const fs::path config = folder / "config.json";
    // Nobody writes to the FIFO: a blocking read would hold setup, and its busy mark, for ever.
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    auto done = write_daemon_settings(folder);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "cannot read " + config.string() + ": it is not a regular file");
    EXPECT_TRUE(fs::is_fifo(config));

    // Settings beyond any real size are not read into memory: the limit is 1 MiB.
    fs::remove(config);
    const std::string padded = "{\"connect_only\":true,\"pad\":\"" + std::string(1024 * 1024, 'x') + "\"}";
    dir.write("ZV/config.json", padded);
    done = write_daemon_settings(folder);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "cannot read " + config.string() + ": it is larger than 1 MiB");
    EXPECT_EQ(fs::file_size(config), padded.size());
    EXPECT_FALSE(fs::exists(folder / "connect.json"));

    // Just under the limit is still settings.
    dir.write("ZV/config.json", "{\"pad\":\"" + std::string(1024 * 1024 - 20, 'x') + "\"}");
    ASSERT_TRUE(write_daemon_settings(folder).ok());
    EXPECT_TRUE(fs::exists(folder / "connect.json"));
}

TEST(DaemonSettings, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
    TempDir dir;
    const fs::path folder = dir.mkdir("ZV");
    const std::string old = "{\"connect_only\": false, \"keep\": \"" + std::string(200, 'k') + "\"}";
    dir.write("ZV/config.json", old);

    // The write itself fails part way (a file size limit stands in for a full disk).
    {
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto* previous = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto done = write_daemon_settings(folder);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text().rfind("cannot write " + (folder / "config.json").string() + ": ", 0), 0u)
            << done.error().text();
    }
    EXPECT_EQ(read_file(folder / "config.json"), old);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});

    // The temporary file cannot be made (something that is not ours holds its name).
    const std::string temp = "config.json.new." + std::to_string(::getpid());
    dir.mkdir("ZV/" + temp + "/inside");
    auto done = write_daemon_settings(folder);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(read_file(folder / "config.json"), old);
    EXPECT_TRUE(fs::is_directory(folder / temp / "inside"));

    // Where permissions bind (not for root), a read-only folder fails the same way.
    fs::remove_all(folder / temp);
    if (::geteuid() != 0) {
        fs::permissions(folder, fs::perms(0500));
        done = write_daemon_settings(folder);
        fs::permissions(folder, fs::perms(0700));
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(read_file(folder / "config.json"), old);
    }
    // A temporary file a dead run left behind is replaced, and nothing but the settings remains.
    dir.write("ZV/" + temp, "half");
    ASSERT_TRUE(write_daemon_settings(folder).ok());
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"config.json", "connect.json"}));
    EXPECT_NE(read_file(folder / "config.json").find("\"keep\""), std::string::npos);
}

TEST(DaemonSettings, TemporaryFilesOfKilledRunsGoWhenTheFolderIsNextWritten) {
    TempDir dir;
    const fs::path folder = dir.mkdir("ZV");
    dir.write("ZV/config.json", "{\"connect_only\": false}");
    // A run killed while it replaced the file left a whole copy; its process is gone.
    auto killed = leaf_test::TestProcess::this_program();
    const auto dead = std::to_string(killed.pid());
    killed.end();
    dir.write("ZV/config.json.new." + dead, std::string(64 * 1024, 'k'));
    // The number of a process that runs something else now is no writer of ours either.
    leaf_test::TestProcess stranger("/bin/sleep");
    const auto other = std::to_string(stranger.pid());
    dir.write("ZV/config.json.new." + other, "half");
    // Another run of this program that is writing right now keeps its file.
    auto writer = leaf_test::TestProcess::this_program();
    const auto live = std::to_string(writer.pid());
    dir.write("ZV/config.json.new." + live, "in progress");
    // Names that only look like ours, and temporaries of other files, are left alone.
    for (const std::string& name : std::vector<std::string>{"config.json.new.", "config.json.new.12ab",
                                                            "config.json.new.-7", "zvd.json.new." + dead})
        dir.write("ZV/" + name, "?");

    ASSERT_TRUE(write_daemon_settings(folder).ok());
    std::vector<std::string> want{"config.json",          "config.json.new.",        "config.json.new.-7",
                                  "config.json.new.12ab", "config.json.new." + live, "connect.json",
                                  "zvd.json.new." + dead};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(folder), want);
    EXPECT_EQ(read_file(folder / "config.json"), "{\n  \"connect_only\": true\n}\n");
}

}  // namespace
}  // namespace vidovo
