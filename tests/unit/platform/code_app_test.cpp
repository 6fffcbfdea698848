// The sibling code application: found through its desktop entry, handed a checked path as a
// `zvcode://` URL through `gio launch`. The entry lives in a temporary XDG data folder whose Exec
// is a script that logs the arguments it was started with.
#include "platform/code_app.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GLib reads the XDG folders once per process, so they are set before any test (or GLib) runs:
// one data folder holding the entry, and an empty list of system folders, so that what the
// machine has installed does not count.
struct InstalledEntry {
    TempDir tmp;
    fs::path log = tmp.path() / "launched.log";
    fs::path entry;
    InstalledEntry() {
        const auto logger = tmp.write(
            "bin/va-zive", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >>'" + log.string() + "'\n", fs::perms(0755));
        entry = tmp.write("data/applications/zed.ev.uriz.desktop",
                          "[Desktop Entry]\nType=Application\nName=VA Zive\nExec=" + logger.string() + " %u\n");
        ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", tmp.mkdir("system").c_str(), 1);
    }
};
InstalledEntry& desktop() {
    static InstalledEntry d;
    return d;
}
const bool desktop_ready = (desktop(), true);

// Waits until the launched application logged a start, and answers its arguments.
std::vector<std::string> launched_with(std::chrono::milliseconds limit = leaf_test::hang_limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string text = leaf_test::read_file(desktop().log);
        if (!text.empty() && text.back() == '\n') {
            std::vector<std::string> lines;
            std::size_t start = 0;
            while (start < text.size()) {
                const auto end = text.find('\n', start);
                lines.push_back(text.substr(start, end - start));
                start = end + 1;
            }
            if (!lines.empty() && lines.size() == std::stoul(lines[0]) + 1) {
                lines.erase(lines.begin());
                return lines;
            }
        }
        if (std::chrono::steady_clock::now() > until) return {};
        std::this_thread::sleep_for(20ms);
    }
}

// True once every child of this process has been reaped (none left, not even a zombie).
bool no_children_left(std::chrono::milliseconds limit = leaf_test::hang_limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // WNOWAIT: look without reaping, so only the code under test can have reaped them.
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ZvcodeUrl, CleansChecksAndEncodesThePath) {
    const std::string hundred(100, 'p');
    const struct {
        std::string path;
        std::optional<std::string> url;  // none: refused
    } cases[] = {
        {"", "zvcode://"},
        {"///", "zvcode://"},
        {" \t\n ", "zvcode://"},
        {"/Users/me/My Project/", "zvcode://Users/me/My%20Project"},
        {"  /a/b/  ", "zvcode://a/b"},
        {hundred, "zvcode://" + hundred},
        {"a/.hidden/b", "zvcode://a/%2Ehidden/b"},
        {"a//b", "zvcode://a//b"},
        {"x-y_z~w.txt", "zvcode://x%2Dy%5Fz%7Ew%2Etxt"},
        {"caf\xC3\xA9", "zvcode://caf%C3%A9"},
        {"a\xC2\xA0"
         "b",
         "zvcode://a%C2%A0b"},
        {"a%2Fb?c#d", "zvcode://a%252Fb%3Fc%23d"},
        {"a/./b", std::nullopt},
        {"a/../b", std::nullopt},
        {"..", std::nullopt},
        {"/./", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\xC2\x85"
         "b",
         std::nullopt},
        {"a\x7F"
         "b",
         std::nullopt},
        {hundred + "p", std::nullopt},
        {"/" + hundred + "/", "zvcode://" + hundred},  // the slashes go before counting
    };
    for (const auto& c : cases) {
        auto url = zvcode_url(c.path);
        if (c.url) {
            ASSERT_TRUE(url) << c.path;
            EXPECT_EQ(*url, c.url) << c.path;
        } else {
            ASSERT_FALSE(url) << c.path << " gave " << *url;
            EXPECT_EQ(url.error().text(), "bad_request: that path is not allowed") << c.path;
        }
    }
    // Characters, not bytes: 100 accented letters pass.
    std::string accented;
    for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
    EXPECT_TRUE(zvcode_url(accented));
}

TEST(CodeApp, FoundThroughItsDesktopEntry) {
    ASSERT_TRUE(desktop_ready);
    EXPECT_EQ(find_code_app(), desktop().entry);
    EXPECT_EQ(find_desktop_entry("absent.app.desktop"), std::nullopt);
}

// Whatever lies under an entry's name in the user's data folder that is not a small regular file
// answers "not installed" at once: a FIFO would hold the window's thread for ever, a huge file
// would fill its memory. A link to a good entry still counts, as it does for GIO.
TEST(CodeApp, AnEntryThatIsNoSmallFileIsNotInstalled) {
    ASSERT_TRUE(desktop_ready);
    const fs::path apps = desktop().tmp.path() / "data/applications";
    ASSERT_EQ(::mkfifo((apps / "fifo.app.desktop").c_str(), 0600), 0) << std::strerror(errno);
    fs::create_directory(apps / "folder.app.desktop");
    {
        std::ofstream huge(apps / "huge.app.desktop");
        huge << "[Desktop Entry]\nType=Application\nName=Huge\nExec=true\n";
        huge << std::string(2 * 1024 * 1024, '#');
    }
    fs::create_symlink(desktop().entry, apps / "link.app.desktop");
    std::ofstream(apps / "hidden.app.desktop") << "[Desktop Entry]\nType=Application\nName=H\nExec=true\nHidden=true\n";

    auto found = std::async(std::launch::async, [] {
        return std::vector{find_desktop_entry("fifo.app.desktop"), find_desktop_entry("folder.app.desktop"),
                           find_desktop_entry("huge.app.desktop"), find_desktop_entry("hidden.app.desktop"),
                           find_desktop_entry("link.app.desktop")};
    });
    // What is waited for: the five lookups; a FIFO opened by a blocking reader would never answer.
    ASSERT_EQ(found.wait_for(10s), std::future_status::ready) << "a lookup blocked";
    const auto answers = found.get();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(answers[i], std::nullopt) << i;
    EXPECT_EQ(answers[4], apps / "link.app.desktop");

    Core core{CoreOptions{{"ri-vidovo"}, 0}};
    testing::Call call("zvcode_installed", json::object());
    ASSERT_TRUE(invoke_handler(core, call.invoke));
    EXPECT_EQ(call.resolver->value(), json(true));
}

TEST(CodeApp, OpensTheExactUrlThroughGioAndReapsTheLauncher) {
    Runtime runtime(1);
    const struct {
        std::string path;
        std::string url;
    } cases[] = {
        {"", "zvcode://"},
        {"/Users/me/My Project/", "zvcode://Users/me/My%20Project"},
        {"a//b", "zvcode://a//b"},
        {"a/.hidden/x\xC2\xA0y", "zvcode://a/%2Ehidden/x%C2%A0y"},
        {"'; rm -rf ~ #", "zvcode://%27%3B%20rm%20%2Drf%20%7E%20%23"},
    };
    for (const auto& c : cases) {
        fs::remove(desktop().log);
        ASSERT_TRUE(zvcode_open(runtime, desktop().entry, c.path)) << c.path;
        EXPECT_EQ(launched_with(), std::vector<std::string>{c.url}) << c.path;
        EXPECT_TRUE(no_children_left()) << "gio launch was not reaped";
    }
}

TEST(CodeApp, RefusalsStartNothing) {
    Runtime runtime(1);
    fs::remove(desktop().log);
    // The installation is checked first, whatever the path.
    EXPECT_EQ(zvcode_open(runtime, std::nullopt, "a/../b").error().text(),
              "not_installed: VA Zive is not installed on this computer");
    EXPECT_EQ(zvcode_open(runtime, std::nullopt, "ok").error().text(),
              "not_installed: VA Zive is not installed on this computer");
    EXPECT_EQ(zvcode_open(runtime, desktop().entry, "a/../b").error().text(), "bad_request: that path is not allowed");
    {
        ScopedEnv path("PATH", desktop().tmp.mkdir("empty-bin").string());
        EXPECT_EQ(zvcode_open(runtime, desktop().entry, "a").error().text(),
                  "open: could not start gio: it is not on the search path");
    }
    EXPECT_TRUE(no_children_left(1s));
    EXPECT_FALSE(fs::exists(desktop().log));
}

TEST(CodeApp, TheCommandTakesANullPath) {
    Core core{CoreOptions{{"ri-vidovo"}, 1}};
    fs::remove(desktop().log);
    testing::Call call("zvcode_open", {{"path", nullptr}});
    ASSERT_TRUE(invoke_handler(core, call.invoke));
    EXPECT_EQ(call.resolver->value(), json(nullptr)) << call.resolver->error().value_or("");
    EXPECT_EQ(launched_with(), std::vector<std::string>{"zvcode://"});
    EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace vidovo
