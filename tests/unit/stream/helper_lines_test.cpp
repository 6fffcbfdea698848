// Reading a helper's output: what a line says about the connection, and lines split with a cap on
// their length that holds however the bytes arrive.
#include "stream/helper_lines.hpp"

#include <gtest/gtest.h>

namespace vidovo {
namespace {

TEST(HelperLineSignal, ReadsTheToolsWording) {
    using S = HelperLineSignal;
    struct Case {
        const char* kind;
        std::string line;
        S expected;
    };
    const Case cases[] = {
        {"clip", "  * CONNECTED TO office-pc", S::connected},  // blanks and a bullet before the words
        {"clip", "Clipboard sync: reconnected to office-pc", S::connected},
        {"clip", "\u2714 connected to office-pc", S::connected},  // a non-ASCII symbol in front
        {"clip", "not connected to anything", S::none},          // only at the start
        {"clip", "voice session with office-pc", S::none},       // another kind's wording
        {"voice", "Voice session with office-pc (mic)", S::connected},
        {"voice", "connected to office-pc", S::none},
        {"voice", "Connection LOST, trying again", S::lost},
        {"clip", "cannot reconnect: office-pc is offline", S::lost},
        {"voice", "[warn] reconnecting in 2s", S::lost},
        // Both at once: lost wins.
        {"clip", "connected to office-pc, reconnecting", S::lost},
        {"clip", "", S::none},
        {"video", "connected to office-pc", S::none},
    };
    for (const auto& c : cases) EXPECT_EQ(helper_line_signal(c.kind, c.line), c.expected) << c.kind << ": " << c.line;
}

std::vector<std::string> split(const std::vector<std::string>& reads, std::size_t max_chars, bool* whole = nullptr) {
    LineSplitter splitter(max_chars);
    std::vector<std::string> lines;
    bool ok = true;
    for (const auto& bytes : reads) ok = ok && splitter.feed(bytes, lines);
    ok = ok && splitter.finish(lines);
    if (whole) *whole = ok;
    return lines;
}

TEST(LineSplitter, SplitsAtLineFeedsWhereverTheReadsEnd) {
    const std::string e_acute = "\u00e9";  // two bytes
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"one\r\ntwo\n\nthree"}, {"one", "two", "", "three"}},  // the last line needs no line feed
        {{"a\rb\n"}, {"a\rb"}},                                 // only a "\r" before "\n" is dropped
        {{"one\r", "\ntwo\n"}, {"one", "two"}},
        {{"x\xc3", "\xa9y\n"}, {"x" + e_acute + "y"}},  // a character split across two reads
        {{"\xf0\x9f", "\x98", "\x80\n"}, {"\xf0\x9f\x98\x80"}},
        {{"end\r"}, {"end\r"}},  // no line feed: nothing is an ending
        {{""}, {}},
    };
    for (const auto& c : cases) {
        bool whole = false;
        EXPECT_EQ(split(c.reads, 600, &whole), c.lines) << c.reads.front();
        EXPECT_TRUE(whole);
    }
}

TEST(LineSplitter, CutsLinesToTheirFirstCharacters) {
    const std::string e_acute = "\u00e9";
    std::string long_line;
    for (int i = 0; i < 1000; ++i) long_line += e_acute;
    std::string cut;
    for (int i = 0; i < 600; ++i) cut += e_acute;
    EXPECT_EQ(split({long_line + "\nnext\n"}, 600), (std::vector<std::string>{cut, "next"}));

    // Fed a byte at a time, the cut is the same.
    std::vector<std::string> bytes;
    for (char c : long_line + "\r\n") bytes.emplace_back(1, c);
    EXPECT_EQ(split(bytes, 600), std::vector<std::string>{cut});

    // A "\r\n" ending right after the cut is still an ending, not a kept character.
    EXPECT_EQ(split({std::string(4, 'x') + "\r\n"}, 4), std::vector<std::string>{"xxxx"});
    EXPECT_EQ(split({std::string(3, 'x') + "\r\n"}, 4), std::vector<std::string>{"xxx"});
}

TEST(LineSplitter, ALineThatIsNotUtf8EndsTheReading) {
    const std::vector<std::string> broken[] = {
        {"fine\nbad \xff here\nnever\n"},
        {"fine\n" + std::string(700, 'x') + "\xff\nnever\n"},  // also past the cut
        {"fine\ncut short \xc3\nnever\n"},                     // a character cut by the line feed
        {"fine\n", "\xe2\x82"},                                // cut by the end of the output
    };
    for (const auto& reads : broken) {
        bool whole = true;
        EXPECT_EQ(split(reads, 600, &whole), std::vector<std::string>{"fine"});
        EXPECT_FALSE(whole);
    }
}

}  // namespace
}  // namespace vidovo
