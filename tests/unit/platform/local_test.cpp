#include "platform/local.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using leaf_test::ScopedEnv;
using leaf_test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LocalHome, EnvironmentThenUserDatabase) {
    {
        ScopedEnv home("HOME", "/data/h\xFF");
        EXPECT_EQ(local_home(), "/data/h\uFFFD");
    }
    ScopedEnv home("HOME", "");
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(local_home(), entry->pw_dir);
}

// What each source of the computer's name holds in one case; nullopt means absent or unusable.
struct NameSources {
    const char* what;
    std::optional<std::string> program;  // the script body of a `hostname` on PATH
    std::optional<std::string> file;     // the text of the hostname file
    std::optional<std::string> computername;
    std::optional<std::string> hostname_env;
    std::string expected;
};

TEST(LocalHostname, TakesTheFirstUsableSource) {
    const NameSources cases[] = {
        {"program output is trimmed", "printf '  desk-01\\n'", "from-file", std::nullopt, std::nullopt, "desk-01"},
        {"empty program output falls to the file", "printf ' \\n'", "  from-file \n", std::nullopt, std::nullopt,
         "from-file"},
        {"non-UTF-8 output falls to the file", "printf 'bad\\377'", "from-file", std::nullopt, std::nullopt,
         "from-file"},
        {"a failing program still counts", "echo failing-box; exit 1", "from-file", std::nullopt, std::nullopt,
         "failing-box"},
        {"a hung program is given up", "exec /bin/sleep 600", "from-file", std::nullopt, std::nullopt, "from-file"},
        {"empty COMPUTERNAME hides HOSTNAME", std::nullopt, " \n", "", "named", "this machine"},
        {"COMPUTERNAME is taken as it is", std::nullopt, std::nullopt, " win box ", "named", " win box "},
        {"HOSTNAME keeps its blanks", std::nullopt, std::nullopt, std::nullopt, "  padded  ", "  padded  "},
        {"empty HOSTNAME is no name", std::nullopt, std::nullopt, std::nullopt, "", "this machine"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "this machine"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto bin = tmp.mkdir("bin");
        if (c.program) tmp.write("bin/hostname", "#!/bin/sh\n" + *c.program + "\n", fs::perms(0755));
        const auto file = c.file ? tmp.write("hostname", *c.file) : tmp.path() / "no-such-file";
        ScopedEnv path("PATH", bin.string());
        ScopedEnv computername("COMPUTERNAME", c.computername);
        ScopedEnv hostname("HOSTNAME", c.hostname_env);
        EXPECT_EQ(local_hostname_from(file, 300ms), c.expected) << c.what;
    }
}

struct Sent {
    std::string title, body;
};

TEST(NotifyLinux, CleansEscapesAndReportsAMissingService) {
    std::vector<Sent> sent;
    auto record = [&](const std::string& t, const std::string& b) -> std::optional<std::string> {
        sent.push_back({t, b});
        return std::nullopt;
    };
    ASSERT_TRUE(notify_linux_with("Copy\u202E done\n", "<b>a & b</b> \"q\" 'x'\u200B", record).ok());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].title, "Copy done");
    EXPECT_EQ(sent[0].body, "&lt;b&gt;a &amp; b&lt;/b&gt; &quot;q&quot; &apos;x&apos;");

    // The cut comes before escaping, so no entity is ever cut in half.
    ASSERT_TRUE(notify_linux_with(std::string(250, 't'), std::string(299, 'b') + "&&", record).ok());
    EXPECT_EQ(sent[1].title, std::string(199, 't') + "\u2026");
    EXPECT_EQ(sent[1].body, std::string(299, 'b') + "\u2026");

    auto absent = [](const std::string&, const std::string&) -> std::optional<std::string> {
        return "no notification service on the session bus";
    };
    const auto failed = notify_linux_with("t", "b", absent);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "unavailable: no notification service on the session bus");
}

}  // namespace
}  // namespace vidovo
