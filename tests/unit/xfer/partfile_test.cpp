// The download's resume record (its exact form, which records are read, the round trip through a
// folder) and the daemon's stat answer.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/leaf_support.hpp"
#include "xfer/download.hpp"

namespace vidovo::xfer {
namespace {

namespace fs = std::filesystem;

// The result is compared as one string, so key order, the lack of spaces and the escaped quotes in
// the path are all part of the form.
TEST(PartStateTest, WrittenCompactInFixedOrder) {
    PartState state;
    state.zaduzu = "~/Videos/a \"b\".mov";
    state.size = 10485760;
    state.etag = "";
    state.chunk = 4194304;
    // Ranges are half-open chunk indexes. 10485760 bytes in chunks of 4194304 make two full chunks
    // and a half one; chunks 0 and 2 are done and chunk 1 is still missing.
    state.done = {{0, 1}, {2, 3}};
    EXPECT_EQ(
        write_part_state(state),
        R"({"v":1,"zaduzu":"~/Videos/a \"b\".mov","size":10485760,"etag":"","chunk":4194304,"done":[[0,1],[2,3]]})");
    // With nothing done the key stays, holding an empty list.
    state.done.clear();
    EXPECT_TRUE(write_part_state(state).ends_with(R"("done":[]})"));
}

TEST(PartStateTest, ReaderTakesWholeRecordsOnly) {
    struct Case {
        std::string text;
        // Whether the parser yields a record at all; the values it read are checked after the
        // loop, for one case.
        bool read;
    };
    const std::string good = R"({"v":1,"zaduzu":"/r","size":7,"etag":"e","chunk":262144,"done":[[0,1]]})";
    // The second entry is used again by its index below, so new cases must not be put before it.
    // The two oversized numbers are 2^32 for `v` and 2^64 for `size`, each one past what 32 and 64
    // bits hold.
    const Case cases[] = {
        {good, true},
        {R"( { "done" : [[5,9],[3,3]], "chunk":1, "etag":"", "size":0, "zaduzu":"", "v":2, "extra":{"x":[1]} } )",
         true},
        {R"([1,"/r",7,"e",262144,[[0,1]]])", true},
        {R"({"v":1,"zaduzu":"/r","size":7,"chunk":262144,"done":[]})", false},              // no etag
        {R"({"v":1,"v":1,"zaduzu":"/r","size":7,"etag":"e","chunk":1,"done":[]})", false},  // v twice
        {R"({"v":1,"zaduzu":"/r","size":-7,"etag":"e","chunk":1,"done":[]})", false},
        {R"({"v":1,"zaduzu":"/r","size":7.5,"etag":"e","chunk":1,"done":[]})", false},
        {R"({"v":1,"zaduzu":"/r","size":7,"etag":null,"chunk":1,"done":[]})", false},
        {R"({"v":1,"zaduzu":"/r","size":7,"etag":"e","chunk":1,"done":[[1,2,3]]})", false},
        {R"({"v":1,"zaduzu":"/r","size":7,"etag":"e","chunk":1,"done":[[1,-2]]})", false},
        {R"({"v":4294967296,"zaduzu":"/r","size":7,"etag":"e","chunk":1,"done":[]})", false},
        {R"({"v":1,"zaduzu":"/r","size":18446744073709551616,"etag":"e","chunk":1,"done":[]})", false},
        {R"([1,"/r",7,"e",262144])", false},
        {good + "x", false},
        {"", false},
        {"\"text\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_part_state(c.text).has_value(), c.read);
    }
    const auto extra = parse_part_state(cases[1].text);
    ASSERT_TRUE(extra);
    // Parsing checks the shape, not the sense: version 2 is accepted, and the ranges come back
    // unsorted with the empty {3,3} kept, although `size` is 0. A record that parses may therefore
    // still not fit the transfer.
    EXPECT_EQ(extra->v, 2u);
    EXPECT_EQ(extra->done, (ChunkRanges{{5, 9}, {3, 3}}));
}

TEST(PartStateTest, SavedFromTheGateAndReadBackThroughTheFolder) {
    leaf_test::TempDir dir;
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    // Chunk 2 is the gap, so the bitmap has to come out as two ranges, {0,2} and {3,4}.
    HashGate gate({1, 1, 0, 1});
    // The size is 1048573, three bytes short of four full chunks, so the last chunk is a short one
    // and still counts as the fourth.
    save_part_state(**folder, "f.zvpart.json", "/r/f", "tag", gate, 4 * 262144 - 3, 262144);
    EXPECT_EQ(leaf_test::read_file(dir.path() / "f.zvpart.json"),
              R"({"v":1,"zaduzu":"/r/f","size":1048573,"etag":"tag","chunk":262144,"done":[[0,2],[3,4]]})");
    const auto back = read_part_state(**folder, "f.zvpart.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->done, (ChunkRanges{{0, 2}, {3, 4}}));

    // A rewrite replaces the whole content, also when it is shorter.
    HashGate none(std::vector<std::uint8_t>(4, 0));
    save_part_state(**folder, "f.zvpart.json", "/r/f", "tag", none, 4 * 262144 - 3, 262144);
    // Were the tail of the longer record left behind, the text would not parse, since characters
    // after the closing brace are refused.
    EXPECT_EQ(read_part_state(**folder, "f.zvpart.json")->done, ChunkRanges{});

    EXPECT_FALSE(read_part_state(**folder, "missing.zvpart.json"));
    // A record planted as a symbolic link is neither read nor written through.
    std::ofstream(dir.path() / "elsewhere") << R"({"v":1,"zaduzu":"/r","size":1,"etag":"","chunk":1,"done":[]})";
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "l.zvpart.json");
    EXPECT_FALSE(read_part_state(**folder, "l.zvpart.json"));
    save_part_state(**folder, "l.zvpart.json", "/r/f", "tag", gate, 1, 262144);
    // Both records have size 1, so the path tells them apart: a write through the link would have
    // put "/r/f" where "/r" stands.
    EXPECT_TRUE(leaf_test::read_file(dir.path() / "elsewhere").starts_with(R"({"v":1,"zaduzu":"/r","size":1)"));
}

// Only `kind` is required. A missing size reads as 0, a missing etag as empty and a missing hash
// as absent, while unknown keys such as `mtime` are skipped.
TEST(ZaduzuStatTest, AnswersAreReadLeniently) {
    const auto only_kind = parse_zaduzu_stat(R"({"kind":"file"})");
    ASSERT_TRUE(only_kind);
    EXPECT_EQ(only_kind->kind, "file");
    EXPECT_EQ(only_kind->size, 0u);
    EXPECT_EQ(only_kind->etag, "");
    EXPECT_FALSE(only_kind->blake3);

    const auto full = parse_zaduzu_stat(R"({"size":5,"kind":"dir","etag":"5-1","blake3":"AB","mtime":3})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->kind, "dir");
    EXPECT_EQ(full->size, 5u);
    EXPECT_EQ(full->etag, "5-1");
    // The hash keeps the letter case it was sent in, so a comparison with a lowercase digest has
    // to allow for that.
    EXPECT_EQ(full->blake3, "AB");

    // A null hash counts as absent, unlike a null etag in the resume record, which makes that
    // record unreadable.
    EXPECT_FALSE(parse_zaduzu_stat(R"({"kind":"file","blake3":null})")->blake3);
    // The array form goes by position (kind, size, etag) and may leave out the hash at the end;
    // the resume record's array is refused when its last element is missing.
    const auto array = parse_zaduzu_stat(R"(["file",9,"t"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->size, 9u);
    EXPECT_EQ(array->etag, "t");

    // A field that is present with the wrong type is an error and does not fall back to its
    // default. The empty array fails because it has no kind.
    for (const char* bad : {R"({"size":1})", R"({"kind":"file","kind":"file"})", R"({"kind":7})",
                            R"({"kind":"file","size":-1})", R"({"kind":"file","blake3":1})", "[]", "nope", "3"}) {
        SCOPED_TRACE(bad);
        const auto parsed = parse_zaduzu_stat(bad);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().empty());
    }
    EXPECT_EQ(parse_zaduzu_stat(R"({"size":1})").error(), "missing field `kind`");
    // An etag is sent back as a header: one holding a control byte is refused with the answer.
    for (const char* bad : {"{\"kind\":\"file\",\"etag\":\"a\\u0001b\"}", "{\"kind\":\"file\",\"etag\":\"a\\nb\"}",
                            "{\"kind\":\"file\",\"etag\":\"a\\u007fb\"}"})
        EXPECT_EQ(parse_zaduzu_stat(bad).error(), "`etag` holds a control character") << bad;
    // Tab is the control byte that is let through, and the two UTF-8 bytes of the accented letter
    // pass as well, so a check on signed characters that refuses everything below a space would
    // break this.
    EXPECT_EQ(parse_zaduzu_stat("{\"kind\":\"file\",\"etag\":\"W/\\\"a\\tb\\u00e9\\\"\"}")->etag, "W/\"a\tb\u00e9\"");
}

}  // namespace
}  // namespace vidovo::xfer
