// local_list on real folders (kinds, hidden names, sorting, names that are not UTF-8, error
// texts) and the UTC timestamps of its `modified` member.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/runtime.hpp"
#include "files/files.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Result<ordered_json> list(const std::string& path) {
    // Static, so all calls share one runtime and its threads are not started again for each
    // listing.
    static Runtime runtime{1, 2};
    std::optional<Result<ordered_json>> out;
    auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await local_list(runtime, path)); };
    // A listing that hangs ends as an exception after 20 seconds and fails its test. Past this
    // line the coroutine has filled out.
    if (!runtime.spawn(body()).wait_for(20s)) throw std::runtime_error("local_list did not end");
    return std::move(*out);
}

class LocalList : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "files-list-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    void file(const std::string& name, std::size_t size = 0) {
        // The stream is a temporary that closes at the end of this statement, so the size is on
        // disk before a listing reads it.
        std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
    }
    // The names in the order the folder read gives them.
    std::vector<std::string> read_order() {
        // The entries "." and ".." are included, so a caller has to leave them out itself.
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.c_str());
        while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
        return names;
    }
    void set_mtime(const std::string& name, std::int64_t seconds) {
        // The first entry is the access time, which stays as it is; the second is the modification
        // time in whole seconds.
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
        // The time is set on a link itself rather than on its target. A failure here leaves only
        // this helper: the calling test is marked as failed but runs on.
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    static std::vector<std::string> names_of(const ordered_json& listing) {
        std::vector<std::string> names;
        for (const auto& e : listing) names.push_back(e["name"].get<std::string>());
        return names;
    }
    // Returns a reference into the listing, which therefore has to outlive it. A name that is not
    // there throws and so fails the test.
    static const ordered_json& entry(const ordered_json& listing, const std::string& name) {
        for (const auto& e : listing)
            if (e["name"] == name) return e;
        throw std::runtime_error("no entry " + name);
    }

    fs::path dir;
};

TEST_F(LocalList, FoldersFirstThenLowerCasedNamesWithHiddenLeftOutAndNothingFollowed) {
    file("b.txt", 5);
    file("A");
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "B");
    file(".hidden");
    fs::create_directory(dir / ".git");
    fs::create_directory_symlink(dir / "a", dir / "link");  // to a folder, yet not a folder
    // Opening a pipe for reading waits for a writer, so a listing that opened its entries would
    // hang here until the time limit.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    file("Ωmega");  // a capital beyond ASCII sorts by its lower case, after the Latin letters

    auto listing = list(dir.string());
    ASSERT_TRUE(listing) << listing.error().text();
    // In plain byte order "B" would come before "a" and "A" would lead the files. The lower-cased
    // form serves for comparing only; the names come back as they are stored.
    EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"a", "B", "A", "b.txt", "link", "pipe", "Ωmega"}));

    const auto& txt = entry(*listing, "b.txt");
    std::vector<std::string> members;
    for (const auto& item : txt.items()) members.push_back(item.key());
    // The member order is part of what is checked, as ordered_json keeps the order of insertion.
    EXPECT_EQ(members, (std::vector<std::string>{"name", "path", "kind", "size", "modified"}));
    EXPECT_EQ(txt["path"], (dir / "b.txt").string());
    EXPECT_EQ(txt["kind"], "file");
    EXPECT_EQ(txt["size"], 5);
    EXPECT_TRUE(txt["modified"].is_string());

    EXPECT_EQ(entry(*listing, "a")["kind"], "dir");
    const auto& link = entry(*listing, "link");
    EXPECT_EQ(link["kind"], "symlink");
    EXPECT_EQ(link["size"], (dir / "a").string().size()) << "the link's own size, not its target's";
    EXPECT_EQ(entry(*listing, "pipe")["kind"], "file");
}

TEST_F(LocalList, NamesEqualInLowerCaseKeepTheFolderReadOrder) {
    for (const char* name : {"Readme", "README", "readme.md", "rEADME"}) file(name);
    // Three of the names are all "readme" in lower case, so only a stable sort keeps them as they
    // were read. That order depends on the file system, so it is read here and not written down;
    // "readme.md" is longer and goes last. Nothing may change in the folder between this reading
    // and the listing.
    std::vector<std::string> expected;
    for (const auto& name : read_order())
        if (name != "." && name != ".." && name != "readme.md") expected.push_back(name);
    expected.push_back("readme.md");

    auto listing = list(dir.string());
    ASSERT_TRUE(listing);
    EXPECT_EQ(names_of(*listing), expected);
}

TEST_F(LocalList, EmptyAndHiddenOnlyFoldersAnswerAnEmptyArray) {
    auto empty = list(dir.string());
    ASSERT_TRUE(empty);
    // The text tells an empty array from a null value, which would print as "null".
    EXPECT_EQ(empty->dump(), "[]");
    file(".profile");
    fs::create_directory(dir / ".cache");
    auto hidden = list(dir.string());
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->dump(), "[]");
}

TEST_F(LocalList, NameThatIsNotUtf8AndTrailingSlash) {
    file(
        "bad\xff"
        "name");
    auto listing = list(dir.string() + "/");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 1u);
    // The single byte 0xFF is replaced by U+FFFD, which is the three bytes EF BF BD in UTF-8.
    EXPECT_EQ((*listing)[0]["name"], "bad\xEF\xBF\xBDname");
    EXPECT_EQ((*listing)[0]["path"], dir.string() + "/bad\xEF\xBF\xBDname") << "one slash before the name";
    // dump throws on a string that is not valid UTF-8, so the replacement has to be made in both
    // the name and the path.
    EXPECT_NO_THROW((void)listing->dump()) << "the answer is valid UTF-8";
}

TEST_F(LocalList, ModificationTimesBeforeAtAndAfterTheEpoch) {
    const struct {
        const char* name;
        std::int64_t seconds;
        ordered_json modified;
    } cases[] = {
        {"old", -100, nullptr},
        {"epoch", 0, "1970-01-01T00:00:00Z"},
        {"recent", 1700000000, "2023-11-14T22:13:20Z"},
    };
    for (const auto& c : cases) {
        file(c.name);
        // Comes after the file is written, since writing would set the modification time to now
        // again.
        set_mtime(c.name, c.seconds);
    }
    auto listing = list(dir.string());
    ASSERT_TRUE(listing);
    for (const auto& c : cases) EXPECT_EQ(entry(*listing, c.name)["modified"], c.modified) << c.name;
}

TEST_F(LocalList, FailuresNameThePathAndTheSystemErrorWithoutAKind) {
    file("plain");
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {(dir / "missing").string(), (dir / "missing").string() + ": No such file or directory (os error 2)"},
        {(dir / "plain").string(), (dir / "plain").string() + ": Not a directory (os error 20)"},
        {"", ": No such file or directory (os error 2)"},
    };
    // The text is the path, a colon and the system's words, so an empty path leaves a text that
    // starts with the colon. The empty kind adds no prefix of its own.
    for (const auto& c : cases) {
        auto listing = list(c.path);
        ASSERT_FALSE(listing) << c.path;
        EXPECT_EQ(listing.error().kind, "");
        EXPECT_EQ(listing.error().text(), c.text);
    }
}

TEST(UtcTimestamp, SecondsAndNanosecondsToText) {
    // The nanosecond part may be negative but has to stay strictly within one second either way,
    // so both 1000000000 and -1000000000 give null. The sum decides about the epoch: 1 s - 1 ns is
    // still after it, while -1 s + 999999999 ns is one nanosecond before it. The dates cover a
    // leap day in 2000, the missing one in 2100, where March 1 is day 60, and a year of five
    // digits.
    const struct {
        std::int64_t seconds, nanoseconds;
        ordered_json text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {1700000000, 999999999, "2023-11-14T22:13:20Z"},  // nanoseconds dropped, not rounded
        {951782400, 0, "2000-02-29T00:00:00Z"},
        {4107542400, 0, "2100-03-01T00:00:00Z"},
        {253402300800, 0, "10000-01-01T00:00:00Z"},
        {1, -1, "1970-01-01T00:00:00Z"},  // borrows a second: 0.999999999
        {0, -1, nullptr},                 // just before the epoch
        {-1, 999999999, nullptr},
        {-86400, 0, nullptr},
        {0, 1000000000, nullptr},  // not a valid nanosecond part
        {5, -1000000000, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utc_timestamp(c.seconds, c.nanoseconds), c.text) << c.seconds << " " << c.nanoseconds;
}

}  // namespace
}  // namespace vidovo
