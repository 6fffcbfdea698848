// The login item as an XDG autostart entry: its Exec quoting, switching it on and off, and what
// counts as on.
#include "setup/login_item.hpp"

#include <gtest/gtest.h>

#include "support/setup_support.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using setup_test::Sandbox;

TEST(LoginItemExec, QuotesEveryPathSoItReadsBackTheSame) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/usr/bin/ri-vidovo", R"("/usr/bin/ri-vidovo")"},
        {"/opt/My Apps/ri-vidovo", R"("/opt/My Apps/ri-vidovo")"},
        {"/opt/100%/ri", R"("/opt/100%%/ri")"},
        {"/opt/$HOME/ri", R"("/opt/\\$HOME/ri")"},
        {"/opt/a\"b/ri", R"("/opt/a\\"b/ri")"},
        {"/opt/a\\b/ri", R"("/opt/a\\\\b/ri")"},
        {"/opt/`x`/ri", R"("/opt/\\`x\\`/ri")"},
        {"/opt/it's;|&<>~*?#()/ri", R"("/opt/it's;|&<>~*?#()/ri")"},
    };
    for (const auto& [path, want] : cases) {
        auto word = desktop_exec_word(path);
        ASSERT_TRUE(word.ok()) << path;
        EXPECT_EQ(*word, want) << path;
        EXPECT_EQ(desktop_exec_program(*word + " --hidden"), path) << path;
    }
    for (const char* bad : {"/opt/a\nb/ri", "/opt/a\tb/ri", "/opt/\xff/ri"}) EXPECT_FALSE(desktop_exec_word(bad).ok());
    EXPECT_EQ(desktop_exec_program("ri-vidovo %u"), "ri-vidovo");
    EXPECT_EQ(desktop_exec_program("\"/unterminated"), std::nullopt);
}

TEST(LoginItem, OnWritesTheEntryOffRemovesIt) {
    Sandbox box;
    const auto host = box.host(box.install_app(std::nullopt));
    const fs::path entry = box.config() / "autostart/dir.ud.idovez.desktop";
    EXPECT_FALSE(login_item_status(host));

    ASSERT_TRUE(login_item_set_enabled(host, true).ok());
    EXPECT_TRUE(login_item_status(host));
    const auto text = leaf_test::read_file(entry);
    EXPECT_NE(text.find("\nExec=\"" + (box.home() / ".local/bin/ri-vidovo").string() + "\" --hidden\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=RI Vidovo\n"));
    // Written twice, still one entry and no temporary file.
    ASSERT_TRUE(login_item_set_enabled(host, true).ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(login_item_set_enabled(host, false).ok());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(login_item_status(host));
    ASSERT_TRUE(login_item_set_enabled(host, false).ok()) << "switching off twice is no error";
}

TEST(LoginItem, OnlyAnEntryThatStartsThisExecutableAndIsNotHiddenCounts) {
    Sandbox box;
    const auto host = box.host(box.install_app(std::nullopt));
    const fs::path entry = box.config() / "autostart/dir.ud.idovez.desktop";
    const std::string exec = "Exec=\"" + (box.home() / ".local/bin/ri-vidovo").string() + "\" --hidden\n";
    const std::vector<std::pair<std::string, bool>> cases{
        {"[Desktop Entry]\n" + exec, true},
        {"[Desktop Entry]\r\n" + exec, true},
        {"[Desktop Entry]\n" + exec + "Hidden=true\n", false},
        {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=/usr/bin/ri-vidovo --hidden\n", false},
        {"[Other Group]\n" + exec, false},
        {"[Desktop Entry]\n" + exec + "[Desktop Action x]\nHidden=true\n", true},
    };
    for (const auto& [text, on] : cases) {
        setup_test::write_file(entry, text);
        EXPECT_EQ(login_item_status(host), on) << text;
    }
    // A link in its place is not our entry, and is never written through.
    fs::remove(entry);
    setup_test::write_file(box.home() / "target.desktop", "[Desktop Entry]\n" + exec);
    fs::create_symlink(box.home() / "target.desktop", entry);
    EXPECT_FALSE(login_item_status(host));
    auto done = login_item_set_enabled(host, true);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), entry.string() + " is a link; RI Vidovo will not write through it");
}

TEST(LoginItem, RefusedWhenNotRunFromAnInstalledLocation) {
    Sandbox box;
    for (const auto& exe : {std::optional<fs::path>(box.home() / "Downloads/ri-vidovo"), std::optional<fs::path>()}) {
        const auto host = box.host(exe);
        for (bool on : {true, false}) {
            auto done = login_item_set_enabled(host, on);
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error().text(),
                      "RI Vidovo can only open at login when it runs from an installed location (/usr, /opt or "
                      "~/.local)");
        }
        EXPECT_FALSE(login_item_status(host));
    }
    EXPECT_FALSE(fs::exists(box.config() / "autostart"));
}

}  // namespace
}  // namespace vidovo
