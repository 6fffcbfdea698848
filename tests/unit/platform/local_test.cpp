/*
 * Checks how the home folder and the computer's name are picked from several sources, and how
 * notification texts are cleaned before a service gets them. The inputs are replaced for the
 * length of a case: environment variables through ScopedEnv, the `hostname` program and file
 * through a TempDir, the notification service through a fake. The cleaning rule is tried twice,
 * first on `notification_texts` alone and then through `notify_desktop`, which must hand the
 * service the same cleaned form.
 */
#include "platform/local.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux_services.hpp"
#include "support/fake_services.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using leaf_test::ScopedEnv;
using leaf_test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LocalHome, EnvironmentThenUserDatabase) {
    {
        // 0xFF can't occur in UTF-8, so the home folder comes back with U+FFFD in its place
        // instead of being refused.
        ScopedEnv home("HOME", "/data/h\xFF");
        EXPECT_EQ(local_home(), "/data/h\uFFFD");
    }
    // An empty HOME counts as no HOME, which leads on to the user database. The block above has
    // ended by now, so only one ScopedEnv holds HOME at a time.
    ScopedEnv home("HOME", "");
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(local_home(), entry->pw_dir);
}

// What each source of the computer's name holds in one case; nullopt means absent or unusable.
struct NameSources {
    const char* what;
    // With nullopt the `bin` folder stays empty, and as PATH names nothing else, no real
    // `hostname` of the machine can answer.
    std::optional<std::string> program;  // the script body of a `hostname` on PATH
    std::optional<std::string> file;     // the text of the hostname file
    // Here nullopt and "" differ: an empty COMPUTERNAME still ends the search, so HOSTNAME is not
    // looked at and the answer is "this machine".
    std::optional<std::string> computername;
    std::optional<std::string> hostname_env;
    std::string expected;
    bool program_hangs = false;  // never answers: given up at a short limit
};

TEST(LocalHostname, TakesTheFirstUsableSource) {
    // The rows follow the order of the sources: program, file, COMPUTERNAME, HOSTNAME, then the
    // fixed "this machine". Only the first two are trimmed: the file text "  from-file \n" gives
    // "from-file", while HOSTNAME "  padded  " keeps its blanks.
    const NameSources cases[] = {
        {"program output is trimmed", "printf '  desk-01\\n'", "from-file", std::nullopt, std::nullopt, "desk-01"},
        {"empty program output falls to the file", "printf ' \\n'", "  from-file \n", std::nullopt, std::nullopt,
         "from-file"},
        {"non-UTF-8 output falls to the file", "printf 'bad\\377'", "from-file", std::nullopt, std::nullopt,
         "from-file"},
        {"a failing program still counts", "echo failing-box; exit 1", "from-file", std::nullopt, std::nullopt,
         "failing-box"},
        {"a hung program is given up", "exec /bin/sleep 600", "from-file", std::nullopt, std::nullopt, "from-file",
         true},
        {"empty COMPUTERNAME hides HOSTNAME", std::nullopt, " \n", "", "named", "this machine"},
        {"COMPUTERNAME is taken as it is", std::nullopt, std::nullopt, " win box ", "named", " win box "},
        {"HOSTNAME keeps its blanks", std::nullopt, std::nullopt, std::nullopt, "  padded  ", "  padded  "},
        {"empty HOSTNAME is no name", std::nullopt, std::nullopt, std::nullopt, "", "this machine"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "this machine"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto bin = tmp.mkdir("bin");
        // PATH holds only `bin`, so the scripts get by with what the shell has built in, and the
        // hanging one names `/bin/sleep` in full. Its `exec` puts the sleep in the shell's place,
        // leaving no second process behind when the first is ended.
        if (c.program) tmp.write("bin/hostname", "#!/bin/sh\n" + *c.program + "\n", fs::perms(0755));
        const auto file = c.file ? tmp.write("hostname", *c.file) : tmp.path() / "no-such-file";
        ScopedEnv path("PATH", bin.string());
        ScopedEnv computername("COMPUTERNAME", c.computername);
        ScopedEnv hostname("HOSTNAME", c.hostname_env);
        // A program that answers is waited for as long as a loaded machine takes to start it.
        const auto limit = c.program_hangs ? 300ms : leaf_test::hang_limit;
        EXPECT_EQ(LinuxComputerName(file, limit).hostname(), c.expected) << c.what;
    }
}

// The one cleaning rule of notification texts, whichever way the page sends one (the notify_linux
// command and the shell's notification plugin both use it).
TEST(NotificationTexts, CleanCutAndEscapeOnlyTheBody) {
    struct Case {
        const char* what;
        std::string title, body;
        std::string want_title, want_body;
    };
    // The limits count the ellipsis: 250 letters of title become 199 plus "…", 200 characters in
    // all, and a body of 299 letters and "&&" (301) becomes 299 plus "…", 300 in all. Escaping
    // first would have made the body longer and let the cut fall inside "&amp;".
    const Case cases[] = {
        {"controls and bidi marks go, runs of space become one", "Copy\u202E done\n", "a\tb\n\nc\u200B", "Copy done",
         "a b c"},
        {"markup is escaped in the body only", "<b>&</b>", "<b>a & b</b> \"q\" 'x'", "<b>&</b>",
         "&lt;b&gt;a &amp; b&lt;/b&gt; &quot;q&quot; &apos;x&apos;"},
        {"the cut comes before escaping, so no entity is cut in half", std::string(250, 't'),
         std::string(299, 'b') + "&&", std::string(199, 't') + "\u2026", std::string(299, 'b') + "\u2026"},
        {"broken UTF-8 is replaced",
         "a\xFF"
         "b",
         "\xC3", "a\uFFFDb", "\uFFFD"},
        {"empty stays empty", "", "", "", ""},
    };
    for (const auto& c : cases) {
        const auto texts = notification_texts(c.title, c.body);
        EXPECT_EQ(texts.title, c.want_title) << c.what;
        EXPECT_EQ(texts.body, c.want_body) << c.what;
    }
}

TEST(NotifyDesktop, SendsTheCleanedTextsAndReportsAMissingService) {
    testing::FakeNotifications service;
    ASSERT_TRUE(notify_desktop(service, "Copy\u202E done\n", "<i>x</i>").ok());
    // The count is asserted, not just expected, because the next lines index the first entry.
    ASSERT_EQ(service.sent().size(), 1u);
    EXPECT_EQ(service.sent()[0].title, "Copy done");
    EXPECT_EQ(service.sent()[0].body, "&lt;i&gt;x&lt;/i&gt;");

    // The fake's message has no prefix, so the "unavailable: " in the expected text shows that the
    // failure was given its kind.
    service.fail_with("no notification service on the session bus");
    const auto failed = notify_desktop(service, "t", "b");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "unavailable: no notification service on the session bus");
}

}  // namespace
}  // namespace vidovo
