// The login item as an XDG autostart entry: its Exec quoting, switching it on and off, and what
// counts as on.
#include "setup/login_item.hpp"

#include <chrono>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "programs/child.hpp"
#include "support/fakes.hpp"
#include "support/setup_support.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using setup_test::Sandbox;

const std::vector<std::pair<std::string, std::string>>& exec_cases() {
    static const std::vector<std::pair<std::string, std::string>> cases{
        {"/usr/bin/ri-vidovo", R"("/usr/bin/ri-vidovo")"},
        {"/opt/My Apps/ri-vidovo", R"("/opt/My Apps/ri-vidovo")"},
        {"/opt/$HOME/ri", R"("/opt/\\$HOME/ri")"},
        {"/opt/a\"b/ri", R"("/opt/a\\"b/ri")"},
        {"/opt/a\\b/ri", R"("/opt/a\\\\b/ri")"},
        {"/opt/`x`/ri", R"("/opt/\\`x\\`/ri")"},
        {"/opt/it's;|&<>~*?#()/ri", R"("/opt/it's;|&<>~*?#()/ri")"},
        {"/opt/caf\u00e9 \u65e5\u672c/ri", "\"/opt/caf\u00e9 \u65e5\u672c/ri\""},
    };
    return cases;
}

TEST(LoginItemExec, QuotesEveryPathSoItReadsBackTheSame) {
    for (const auto& [path, want] : exec_cases()) {
        auto word = desktop_exec_word(path);
        ASSERT_TRUE(word.ok()) << path;
        EXPECT_EQ(*word, want) << path;
        EXPECT_EQ(desktop_exec_program(*word + " --hidden"), path) << path;
    }
    for (const char* bad : {"/opt/a\nb/ri", "/opt/a\tb/ri", "/opt/\xff/ri"}) EXPECT_FALSE(desktop_exec_word(bad).ok());
    EXPECT_EQ(desktop_exec_program("ri-vidovo %u"), "ri-vidovo");
    EXPECT_EQ(desktop_exec_program("\"/unterminated"), std::nullopt);
}

TEST(LoginItemExec, DesktopsStartExactlyTheWrittenProgram) {
    // Every path of the table, made real below a temporary folder: the entry passes
    // desktop-file-validate, and GLib (what GNOME's session starts autostart entries with) loads it
    // and starts that very file with --hidden.
    const auto validate = find_in_path("desktop-file-validate");
    ASSERT_TRUE(validate) << "desktop-file-validate (Debian desktop-file-utils) is needed";
    leaf_test::TempDir dir;
    for (const auto& [path, word] : exec_cases()) {
        const fs::path program = dir.path().string() + path;
        const fs::path said = dir.path() / "said";
        fs::remove(said);
        dir.write(fs::relative(program, dir.path()),
                  "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + said.string() + ".new' && mv '" + said.string() +
                      ".new' '" + said.string() + "'\n",
                  fs::perms(0755));
        auto text = autostart_entry_text(program);
        ASSERT_TRUE(text.ok()) << path;
        const fs::path entry = dir.write("dir.ud.idovez.desktop", *text);

        auto checked = run_child_blocking(*validate, {entry.string()}, std::chrono::seconds(20));
        ASSERT_TRUE(checked.ok()) << checked.error().text();
        EXPECT_EQ(checked->exit_code, 0) << path << "\n" << checked->out << checked->err;

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << "GLib refused the entry for " << path;
        GError* error = nullptr;
        const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        g_object_unref(info);
        ASSERT_TRUE(launched) << path << ": " << (error ? error->message : "");
        // The started script writes its name and arguments to `said` (renamed into place whole).
        const auto deadline = std::chrono::steady_clock::now() + leaf_test::hang_limit;
        while (!fs::exists(said) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(leaf_test::read_file(said), program.string() + "\n--hidden\n") << path;
    }

    // "%" has no form that both accept: such a path is refused with a reason, nothing written.
    Sandbox box;
    auto host = box.host(box.install_app(std::nullopt));
    host.executable = box.home() / ".local/100%/bin/ri-vidovo";
    auto done = login_item_set_enabled(host, true);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "RI Vidovo cannot be opened at login from " + host.executable->string() +
                                       " (desktops do not start a program whose path holds \"%\"); install it in a "
                                       "folder without \"%\" in its path");
    EXPECT_FALSE(fs::exists(box.config() / "autostart/dir.ud.idovez.desktop"));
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

TEST(LoginItem, PlantedFilesNeitherHoldNorFillTheReader) {
    Sandbox box;
    const auto host = box.host(box.install_app(std::nullopt));
    const fs::path entry = box.config() / "autostart/dir.ud.idovez.desktop";
    const std::string exec = "Exec=\"" + (box.home() / ".local/bin/ri-vidovo").string() + "\" --hidden\n";
    fs::create_directories(entry.parent_path());

    // A FIFO nobody writes to would hold a blocking open for ever.
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    EXPECT_FALSE(login_item_status(host));
    fs::remove(entry);

    // A whole entry behind more than a settings file may hold is not read.
    setup_test::write_file(entry, "[Desktop Entry]\n" + exec + "# " + std::string(1024 * 1024, 'x') + "\n");
    EXPECT_FALSE(login_item_status(host));
    setup_test::write_file(entry, "[Desktop Entry]\n" + exec);
    EXPECT_TRUE(login_item_status(host));

    // The user dirs file read for the host is a FIFO: only the plain folders are known.
    ASSERT_EQ(::mkfifo((box.config() / "user-dirs.dirs").c_str(), 0600), 0);
    const auto places = user_places(box.home(), box.config());
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(places[0].path, box.home() / "Desktop");
}

TEST(LoginItemCommands, AnswerAsTasksWhoseFileWorkRunsOnTheBlockingPool) {
    Sandbox box;
    // Both files the status reads are FIFOs: the answer still comes.
    fs::create_directories(box.config() / "autostart");
    ASSERT_EQ(::mkfifo((box.config() / "autostart/dir.ud.idovez.desktop").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((box.config() / "user-dirs.dirs").c_str(), 0600), 0);
    // No workers: the tasks move only when this thread runs them, so an answer given while
    // dispatching would show.
    Core core{CoreOptions{{"ri-vidovo"}, 0}};
    auto answer = [&](testing::Call& c) {
        EXPECT_TRUE(invoke_handler(core, c.invoke));
        EXPECT_FALSE(c.resolver->settled()) << c.invoke.command << " answered on the dispatching thread";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!c.resolver->settled() && std::chrono::steady_clock::now() < deadline) {
            core.runtime.run_ready();
            c.resolver->wait(std::chrono::milliseconds(10));  // the pool's result, posted back to the runtime
        }
        EXPECT_TRUE(c.resolver->settled()) << c.invoke.command;
    };

    testing::Call status("login_item_status", nlohmann::json::object());
    answer(status);
    EXPECT_EQ(status.resolver->value(), nlohmann::json(false));

    // The test program does not run from an installed location: the switch says so.
    testing::Call set("login_item_set_enabled", {{"on", true}});
    answer(set);
    EXPECT_EQ(set.resolver->error(),
              "RI Vidovo can only open at login when it runs from an installed location (/usr, /opt or ~/.local)");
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
