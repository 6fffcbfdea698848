#include "base/text.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "programs/zv_locator.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using leaf_test::ScopedEnv;
using leaf_test::TempDir;
namespace fs = std::filesystem;

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct CleanCase {
    const char* what;
    std::string input;
    std::size_t max_chars;
    std::string expected;
};

TEST(SanitizeDisplayName, CleansAndCapsNames) {
    const std::string ellipsis = "\u2026";
    const CleanCase cases[] = {
        {"white space runs and ends", " Mac\u00A0 Studio\n", 48, "Mac Studio"},
        {"override between letters leaves no gap", "a\u202Eb", 48, "ab"},
        {"tab between letters is one space", "a\tb", 48, "a b"},
        {"only zero-width spaces", "\u200B\u200B", 48, ""},
        {"empty input", "", 48, ""},
        {"removed among spaces still one space", "a \u200B\t b", 48, "a b"},
        {"soft hyphen and byte-order mark vanish", "\uFEFFco\u00ADop", 48, "coop"},
        {"isolates and word joiner vanish", "\u2066x\u2060y\u2069", 48, "xy"},
        // Shows as nothing by the same rule that refuses a text for signing (hides_text); a fixed list
        // of marks and isolates alone let these through.
        {"U+2065 is kept", "a\u2065b", 48, "a\u2065b"},
        {"only a braille blank", "\u2800", 48, ""},
        {"Hangul fillers", "\u3164Mac\uFFA0\u115F\u1160", 48, "Mac"},
        {"variation selectors", "a\uFE0Fb\U000E0100c", 48, "abc"},
        {"tags and the combining grapheme joiner", "a\U000E0041\u034Fb", 48, "ab"},
        {"Mongolian vowel separator and annotation marks", "a\u180E\uFFF9b\uFFFBc", 48, "abc"},
        {"a filler between spaces leaves one space", "a \u3164 b", 48, "a b"},
        {"C0 and C1 controls act as spaces", std::string("a\0\x1f", 3) + "b\u0085c\u009Fd", 48, "a b c d"},
        {"line and paragraph separators", "a\u2028b\u2029c\u3000d", 48, "a b c d"},
        {"invalid UTF-8 shows as replacement",
         "a\xFF"
         "b",
         48, "a\uFFFDb"},
        {"exactly the maximum is unchanged", repeat("x", 48), 48, repeat("x", 48)},
        {"one over is cut with an ellipsis", repeat("x", 49), 48, repeat("x", 47) + ellipsis},
        {"space before the cut is dropped", repeat("x", 46) + " yyy", 48, repeat("x", 46) + ellipsis},
        {"counts characters, not bytes", repeat("\u8A9E", 40), 48, repeat("\u8A9E", 40)},
        {"multibyte text is cut by characters", repeat("\u00E9", 10), 5, repeat("\u00E9", 4) + ellipsis},
        {"maximum of one", "abc", 1, ellipsis},
        {"maximum of zero answers nothing", "abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_display_name(c.input, c.max_chars), c.expected) << c.what;
}

TEST(Utf8Text, ReplacesEachBrokenSequenceOnceAndTrims) {
    const std::string r = "\uFFFD";
    const std::pair<std::string, std::string> lossy[] = {
        {"plain \u00E9\U0001F600", "plain \u00E9\U0001F600"},
        {"cut \xE2\x82", "cut " + r},  // truncated three-byte sequence
        {"\xF0\x9F\x98"
         "x",
         r + "x"},                            // truncated four-byte sequence
        {"\xED\xA0\x80", r + r + r},          // a UTF-16 surrogate is no character
        {"\xC0\xAF", r + r},                  // overlong form
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const auto& [input, expected] : lossy) {
        EXPECT_EQ(lossy_utf8(input), expected) << input;
        EXPECT_EQ(is_valid_utf8(input), input == expected) << input;
    }
    EXPECT_EQ(trim_space(" \t\u00A0 name \u3000\n"), "name");
    EXPECT_EQ(trim_space(" \n "), "");
    EXPECT_EQ(path_text(fs::path("/tmp/a\xFF")), "/tmp/a" + r);
}

// The control-character rule is the one that file names, labels, computer names, links and
// setup paths all pass; its copies once disagreed on the C1 range and on broken UTF-8.
TEST(ControlCharacters, OneRuleForC0DelAndC1InTheirUtf8Form) {
    const struct {
        const char* what;
        std::string text;
        bool control;
    } cases[] = {
        {"plain text", "R\u00E9sum\u00E9 (1).pdf", false},
        {"empty", "", false},
        {"a NUL inside", std::string("a\0b", 3), true},
        {"a line feed", "a\nb", true},
        {"a tab", "a\tb", true},
        {"DEL", "a\x7F", true},
        {"C1 next line, UTF-8", "a\u0085b", true},
        {"C1 CSI, UTF-8", "\u009B31m", true},
        {"U+00A0 just past C1", "a\u00A0b", false},
        {"a lone byte 0x85 (an older single-byte name)", "caf\x85", false},
        {"0xC2 cut short at the end", "a\xC2", false},
        {"a control right after a broken sequence", "\xE2\x82\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_control(c.text), c.control) << c.what;
}

TEST(ControlCharacters, StripAndCutGivesValidUtf8) {
    const std::string r = "\uFFFD";
    const struct {
        const char* what;
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"controls of every kind dropped", "a\tb\nc\x7F\u0085\u009Fd", 80, "abcd"},
        {"cut in characters, not bytes", "\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9"},
        {"controls do not count towards the cut", "\n\na\nb", 2, "ab"},
        {"broken UTF-8 becomes U+FFFD and counts",
         "a\xFF"
         "b\xC2",
         3, "a" + r + "b"},
        {"nothing left", "\r\n", 5, ""},
        {"a limit of zero", "abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_control_chars(c.text, c.limit), c.expected) << c.what;
}

std::string passwd_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(HomeFolder, EnvironmentFirstThenUserDatabase) {
    {
        ScopedEnv home("HOME", "/somewhere/else");
        EXPECT_EQ(home_folder(), "/somewhere/else");
    }
    const auto database = passwd_home();
    ASSERT_FALSE(database.empty()) << "the test user needs a home folder in the user database";
    for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(home_folder(), database) << (value ? "HOME empty" : "HOME unset");
    }
}

// The base folders were once found four ways: the settings-folder check had no fallback under
// the home folder, so a user without XDG_CONFIG_HOME had no protected settings folder there.
TEST(XdgDir, AbsoluteVariableElseUnderTheHomeFolder) {
    ScopedEnv home("HOME", "/home/someone");
    const struct {
        XdgKind kind;
        const char* variable;
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {XdgKind::config, "XDG_CONFIG_HOME", "/elsewhere/config", "/elsewhere/config"},
        {XdgKind::config, "XDG_CONFIG_HOME", std::nullopt, "/home/someone/.config"},
        {XdgKind::config, "XDG_CONFIG_HOME", "", "/home/someone/.config"},
        {XdgKind::config, "XDG_CONFIG_HOME", "relative/config", "/home/someone/.config"},
        {XdgKind::data, "XDG_DATA_HOME", "/elsewhere/data", "/elsewhere/data"},
        {XdgKind::data, "XDG_DATA_HOME", "./data", "/home/someone/.local/share"},
        {XdgKind::cache, "XDG_CACHE_HOME", "/elsewhere/cache", "/elsewhere/cache"},
        {XdgKind::cache, "XDG_CACHE_HOME", "~/cache", "/home/someone/.cache"},
    };
    for (const auto& c : cases) {
        ScopedEnv set(c.variable, c.value);
        EXPECT_EQ(xdg_dir(c.kind), fs::path(c.expected)) << c.variable << "=" << c.value.value_or("(unset)");
    }
    ScopedEnv data("XDG_DATA_HOME", "data");
    EXPECT_EQ(app_data_dir(), fs::path("/home/someone/.local/share/dir.ud.idovez"));
}

class ZvLocator : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path exe = tmp.path() / "app/bin/ri-vidovo";
    std::string home = (tmp.path() / "home").string();
    void SetUp() override { tmp.write("app/bin/ri-vidovo", "", fs::perms(0755)); }
};

TEST_F(ZvLocator, PrefersTheCopyTheApplicationCarries) {
    tmp.write("app/libexec/ri-vidovo/zv", "", fs::perms(0644));  // the execute bit is not looked at
    tmp.write("home/.local/bin/zv", "", fs::perms(0755));
    EXPECT_EQ(find_zv_cli_from(exe, home), (ZvCli{tmp.path() / "app/libexec/ri-vidovo/zv", true}));
}

TEST_F(ZvLocator, AZvInTheExecutablesOwnFolderIsNotOurs) {
    // Installed, that folder is the shared bin: a zv there was put there by someone else.
    tmp.write("app/bin/zv", "", fs::perms(0755));
    tmp.write("home/.local/bin/zv", "", fs::perms(0755));
    EXPECT_EQ(find_zv_cli_from(exe, home), (ZvCli{tmp.path() / "home/.local/bin/zv", false}));
    fs::remove(tmp.path() / "home/.local/bin/zv");
    const auto located = find_zv_cli_from(exe, home);
    EXPECT_TRUE(!located || !located->bundled);
    EXPECT_TRUE(!located || located->path != tmp.path() / "app/bin/zv");
}

TEST_F(ZvLocator, PassesOverFoldersAndFollowsLinks) {
    tmp.mkdir("app/libexec/ri-vidovo/zv");
    const auto target = tmp.write("real/zv-1.2", "", fs::perms(0755));
    tmp.mkdir("home/.local/bin");
    fs::create_symlink(target, tmp.path() / "home/.local/bin/zv");
    EXPECT_EQ(find_zv_cli_from(exe, home), (ZvCli{tmp.path() / "home/.local/bin/zv", false}));
    // Without an executable path the home copy is still found.
    EXPECT_EQ(find_zv_cli_from(std::nullopt, home), (ZvCli{tmp.path() / "home/.local/bin/zv", false}));
}

TEST_F(ZvLocator, BrokenLinksAndEmptyHomeFindNothingOfOurs) {
    tmp.mkdir("home/.local/bin");
    fs::create_symlink(tmp.path() / "missing", tmp.path() / "home/.local/bin/zv");
    for (const auto& located : {find_zv_cli_from(exe, home), find_zv_cli_from(exe, std::string())}) {
        // Only a copy installed on this machine may be found now.
        if (located) {
            EXPECT_FALSE(located->path.native().starts_with(tmp.path().native()));
        }
    }
}

}  // namespace
}  // namespace vidovo
