// The background helper as a systemd user unit, driven through the stand-in systemctl: the unit
// file and its quoting, registering and unregistering, the start check, the restart and the
// helper status.
#include "setup/helper.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "programs/child.hpp"
#include "support/setup_support.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using setup_test::Sandbox;

TEST(HelperUnit, ExecStartRunsExactlyTheGivenFile) {
    // The leading colon stops systemd from replacing variables, so "$HOME" stays as it is. Percent
    // specifiers are still expanded, so "100%" has to be written "100%%". The quotes hold spaces
    // and a lone ";" together as one word.
    const std::vector<std::pair<std::string, std::string>> good{
        {"/usr/libexec/ri-vidovo/zvd", R"(:"/usr/libexec/ri-vidovo/zvd")"},
        {"/opt/My Apps/zvd", R"(:"/opt/My Apps/zvd")"},
        {"/opt/100%/zvd", R"(:"/opt/100%%/zvd")"},
        {"/opt/$HOME/zvd", R"(:"/opt/$HOME/zvd")"},
        {"/opt/a ; b/zvd", R"(:"/opt/a ; b/zvd")"},
    };
    for (const auto& [path, want] : good) {
        auto exec = systemd_exec_start(path);
        ASSERT_TRUE(exec.ok()) << path;
        EXPECT_EQ(*exec, want);
    }
    // Quotes, a backslash, a line break, a byte that is not UTF-8 and a relative path are refused
    // outright; none of them is escaped.
    for (const char* bad :
         {"/opt/a\"b/zvd", "/opt/a\\b/zvd", "/opt/it's/zvd", "/opt/a\nb/zvd", "/opt/\xff/zvd", "zvd"}) {
        auto exec = systemd_exec_start(bad);
        ASSERT_FALSE(exec.ok()) << bad;
        EXPECT_EQ(exec.error().kind, "");
    }
    auto unit = helper_unit_text("/usr/libexec/ri-vidovo/zvd");
    ASSERT_TRUE(unit.ok());
    // The line breaks on both sides make each of these a match on a whole line of the unit, not on
    // part of a longer one.
    EXPECT_NE(unit->find("\nExecStart=:\"/usr/libexec/ri-vidovo/zvd\"\n"), std::string::npos);
    EXPECT_NE(unit->find("\nDescription=ZV\n"), std::string::npos);
    EXPECT_NE(unit->find("\nWantedBy=default.target\n"), std::string::npos);
}

// systemd's own parser is the oracle: it names the program it would run in its complaint that the
// program is missing.
TEST(HelperUnit, SystemdReadsTheExactPathBack) {
    const auto analyze = find_in_path_among("systemd-analyze", "/usr/bin:/bin");
    if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
    leaf_test::TempDir dir;
    // Puts a space, a bare percent sign, a variable, a semicolon and the specifier %h into one
    // path. It must not exist, since the complaint about that is what gets read back.
    const fs::path missing = dir.path() / "My 100% $HOME;x %h" / "zvd";
    auto unit = helper_unit_text(missing);
    ASSERT_TRUE(unit.ok());
    // The .service suffix matters, because systemd takes the type of a unit from its file name.
    const auto file = dir.write("doz.uv.ero.helper.zaduzu.service", *unit);
    auto run = run_child_blocking(*analyze, {"verify", "--man=no", file.string()}, std::chrono::seconds(20));
    ASSERT_TRUE(run.ok()) << run.error().text();
    // The exit status is left alone, as a complaint is what this test wants; just the path quoted
    // in it counts.
    EXPECT_NE(run->err.find("Command " + missing.string() + " is not executable"), std::string::npos) << run->err;
}

TEST(HelperUnit, ShowOutputBecomesAJob) {
    // The path itself contains a space, so it has to be read up to the " ; " that closes the
    // field. Of the last two flags in the expected job, the first goes with a loaded unit and the
    // second with one that is active and running.
    auto r = parse_unit_show(
        "LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=4242\nExecMainStatus=0\n"
        "ExecStart={ path=/opt/My Apps/zvd ; argv[]=/opt/My Apps/zvd ; ignore_errors=no ; start_time=[n/a] }\n"
        "UnitFileState=enabled\nDescription=VA Zive\n");
    EXPECT_TRUE(r.reachable);
    EXPECT_EQ(r.job, (UnitJob{"/opt/My Apps/zvd", 4242u, 0, true, true}));
    EXPECT_EQ(r.unit_file_state, "enabled");
    EXPECT_EQ(r.description, "VA Zive");

    // A stopped unit: no pid for 0, the exit status kept; text where a number belongs gives none.
    r = parse_unit_show("LoadState=loaded\nActiveState=failed\nSubState=failed\nMainPID=0\nExecMainStatus=78\n");
    EXPECT_EQ(r.job, (UnitJob{std::nullopt, std::nullopt, 78, true, false}));
    // Neither -3 nor "x" is accepted as a number, so both fields stay empty and the text does not
    // turn into a wrong value.
    r = parse_unit_show("LoadState=loaded\nActiveState=activating\nSubState=start\nMainPID=-3\nExecMainStatus=x\n");
    EXPECT_EQ(r.job, (UnitJob{std::nullopt, std::nullopt, std::nullopt, true, false}));
    // A unit systemd does not know is not found, whatever else is printed.
    r = parse_unit_show("LoadState=not-found\nActiveState=active\nSubState=running\nMainPID=7\n");
    // The printed state is "active" with pid 7, yet the job equals a default one, since the load
    // state outweighs the rest.
    EXPECT_EQ(r.job, UnitJob{});
    EXPECT_EQ(r.load_state, "not-found");
}

TEST(HelperRegistration, OnWritesTheUnitReloadsAndEnablesOffUndoesIt) {
    Sandbox box;
    box.script_exec_args({"30"});
    const auto host = box.host(box.install_app());
    // Taken before anything is registered: 0 here, 1 once the helper is on, and 0 again after it
    // has been taken away.
    EXPECT_EQ(helper_service_status(host), 0);

    ASSERT_TRUE(turn_on_helper(host).ok());
    const fs::path unit = box.unit_dir() / "doz.uv.ero.helper.zaduzu.service";
    struct stat info {};
    // lstat does not follow links, so a unit that was only a link to a file would fail the next
    // check.
    ASSERT_EQ(::lstat(unit.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_NE(leaf_test::read_file(unit).find("ExecStart=:\"" + (box.home() / ".local/libexec/ri-vidovo/zvd").string() +
                                              "\"\n"),
              std::string::npos);
    // The reload has to come first, because systemd would otherwise not know the newly written
    // unit when it is asked to enable it.
    EXPECT_EQ(box.changing_verbs(), (std::vector<std::string>{"daemon-reload", "enable"}));
    // With --now the unit is started as well as enabled, which is why no separate start command is
    // expected.
    EXPECT_EQ(box.runs().back(), (std::vector<std::string>{"enable", "--now", "doz.uv.ero.helper.zaduzu.service"}));
    EXPECT_EQ(helper_service_status(host), 1);

    auto started = check_helper_started(host);
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_EQ(*started, "ZV started from this app");
    const auto status = gather_helper_status(host);
    EXPECT_EQ(status.status, "enabled");
    EXPECT_TRUE(status.running);
    EXPECT_TRUE(status.pid.has_value());
    EXPECT_EQ(status.program, (box.home() / ".local/libexec/ri-vidovo/zvd").string());

    ASSERT_TRUE(restart_helper(host).ok());
    EXPECT_EQ(box.runs().back(), (std::vector<std::string>{"restart", "doz.uv.ero.helper.zaduzu.service"}));

    ASSERT_TRUE(set_helper_registered(host, false).ok());
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(helper_service_status(host), 0);
    EXPECT_FALSE(gather_helper_status(host).running);
    // Nothing of ours left in the folder: no temporary file either.
    EXPECT_TRUE(fs::is_empty(box.unit_dir()));
}

TEST(HelperRegistration, TurnOnChecksInOrderBeforeAnySystemctlChange) {
    // `setup` prepares the box and returns the path the app is said to run from, or nothing when
    // it is not known. `error` is the full text expected from turning the helper on.
    struct Case {
        const char* name;
        std::function<std::optional<fs::path>(Sandbox&)> setup;
        const char* error;
    };
    const std::vector<Case> cases{
        {"no executable", [](Sandbox&) { return std::nullopt; },
         "RI Vidovo can only turn on ZV from an installed copy of RI Vidovo"},
        {"no zvd carried", [](Sandbox& b) { return b.install_app(std::nullopt); },
         "this copy of RI Vidovo does not include the ZV background helper; install the latest RI Vidovo"},
        {"a copy in Downloads",
         [](Sandbox& b) {
             // This copy does carry a zvd, so its place in Downloads is the one thing left to
             // object to.
             fs::create_directories(b.home() / "Downloads/ri/libexec/ri-vidovo");
             fs::create_symlink("/bin/sleep", b.home() / "Downloads/ri/libexec/ri-vidovo/zvd");
             return b.home() / "Downloads/ri/bin/ri-vidovo";
         },
         "Install RI Vidovo first (it must run from /usr, /opt or ~/.local), then turn ZV on."},
        {"the older service",
         [](Sandbox& b) {
             // The older service is put in both places, as a unit file on disk and as an enabled
             // unit in the scripted systemd. The row on the other app does the same.
             setup_test::write_file(b.unit_dir() / "doz.uv.ero.service", "[Service]\nExecStart=/bin/true\n");
             b.script_units({{"doz.uv.ero.service", {{"enabled", true}}}});
             return b.install_app();
         },
         "An older ZV background service (doz.uv.ero) is installed; run `zv service uninstall` first."},
        {"another ZV app",
         [](Sandbox& b) {
             setup_test::write_file(b.unit_dir() / "doz.uv.ero.helper.service",
                                    "[Unit]\nDescription=VA Zive\n[Service]\nExecStart=/bin/true\n");
             b.script_units({{"doz.uv.ero.helper.service", {{"enabled", true}}}});
             return b.install_app();
         },
         "ZV is already set up through another ZV app on this computer; RI Vidovo will not add a second one."},
    };
    for (const auto& c : cases) {
        Sandbox box;
        // The setup runs before the host is made, because its result is the host's executable.
        const auto host = box.host(c.setup(box));
        auto done = turn_on_helper(host);
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_EQ(done.error().text(), c.error) << c.name;
        // A refusal must leave nothing behind: no command that changes systemd and no unit file.
        EXPECT_TRUE(box.changing_verbs().empty()) << c.name;
        EXPECT_FALSE(fs::exists(box.unit_dir() / "doz.uv.ero.helper.zaduzu.service")) << c.name;
    }
}

TEST(HelperRegistration, SystemctlFailuresArePassedOn) {
    Sandbox box;
    // The text from standard error becomes the whole message, without its line break.
    box.script_failure({{"enable", {{"exit", 1}, {"stderr", "Failed to enable unit: Access denied\n"}}}});
    const auto host = box.host(box.install_app());
    auto done = turn_on_helper(host);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "Failed to enable unit: Access denied");

    // Here the tool prints no reason, so the message is put together from the command and the exit
    // status.
    box.script_failure({{"daemon-reload", {{"exit", 4}}}});
    done = turn_on_helper(host);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "systemctl --user daemon-reload failed with exit status 4");

    // A systemctl that never answers is ended at its limit.
    box.script_failure({{"daemon-reload", {{"hang", true}}}});
    // Works on a copy, since `host` is const; just the copy gets the short limit.
    auto quick = host;
    quick.timings.systemctl_limit = std::chrono::milliseconds(300);
    done = turn_on_helper(quick);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().text().find("did not finish"), std::string::npos) << done.error().text();
}

TEST(HelperStartCheck, SeesWhatSystemdStartedAndNeverAssumesSuccess) {
    {
        // Exit 78: the registration is switched off again.
        Sandbox box;
        // The unit is scripted to end with status 78 before it is turned on. Turning it on still
        // succeeds, and it takes the separate start check to find the failure and undo the
        // registration.
        box.script_units({{"doz.uv.ero.helper.zaduzu.service", {{"exit_status", 78}}}});
        const auto host = box.host(box.install_app());
        ASSERT_TRUE(turn_on_helper(host).ok());
        auto checked = check_helper_started(host);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().text(),
                  "systemd could not start ZV from this app (exit 78), so RI Vidovo switched its registration off "
                  "again.");
        EXPECT_FALSE(fs::exists(box.unit_dir() / "doz.uv.ero.helper.zaduzu.service"));
    }
    {
        // The unit's main process is another program than our zvd.
        Sandbox box;
        box.script_exec_args({"30"});
        const auto host = box.host(box.install_app());
        ASSERT_TRUE(turn_on_helper(host).ok());
        // The test's own process is certain to be alive and is certainly not zvd, so its pid
        // stands for a unit that runs somebody else's program. It is scripted only after the
        // helper was turned on, so the start check is the first to see it.
        box.script_units({{"doz.uv.ero.helper.zaduzu.service", {{"main_pid", ::getpid()}}}});
        auto checked = check_helper_started(host);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().text(),
                  "systemd started ZV from another app's copy, so RI Vidovo switched its registration off again and "
                  "changed nothing else.");
        EXPECT_EQ(helper_service_status(host), 0);
    }
    {
        // A helper that does not start within the tries: registered, not started.
        Sandbox box;
        // The delay of 60 seconds is far beyond what three tries take, so the check has to give
        // up. That is reported as a success with a different text, because the registration itself
        // is in order.
        box.script_start_delay(60000);
        auto host = box.host(box.install_app());
        host.timings.start_check_tries = 3;
        ASSERT_TRUE(turn_on_helper(host).ok());
        auto checked = check_helper_started(host);
        ASSERT_TRUE(checked.ok());
        EXPECT_EQ(*checked, "ZV is registered; systemd has not started it yet");
        const auto runs = box.runs();
        // Counts every such query of the whole box: one for each of the three tries, and none from
        // turning the helper on.
        EXPECT_EQ(std::count(runs.begin(), runs.end(),
                             std::vector<std::string>{"show", "doz.uv.ero.helper.zaduzu.service", "-p",
                                                      "LoadState,ActiveState,SubState,MainPID,ExecMainStatus,"
                                                      "ExecStart,UnitFileState,Description"}),
                  3);
    }
    {
        // The manager cannot be asked: a failed check, not a success.
        Sandbox box;
        const auto host = box.host(box.install_app());
        ASSERT_TRUE(turn_on_helper(host).ok());
        // Removed only now, because turning the helper on needs a manager that answers.
        box.remove_manager();
        auto checked = check_helper_started(host);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().text(),
                  "RI Vidovo could not ask systemd whether ZV started: Failed to connect to bus: No medium found");
    }
}

TEST(HelperStartCheck, AHelperWhoseFileWasReplacedWhileItRunsIsStillOurs) {
    // An upgrade replaces zvd while systemd runs it: the kernel then names the running file
    // "<path> (deleted)", which is still this app's copy.
    Sandbox box;
    // The zvd used here is a copy of /bin/sleep, so the argument keeps it running for 30 seconds,
    // long enough to be replaced and checked.
    box.script_exec_args({"30"});
    const auto host = box.host(box.install_app(std::nullopt));
    const fs::path zvd = box.home() / ".local/libexec/ri-vidovo/zvd";
    fs::create_directories(zvd.parent_path());
    // A real copy is needed and not a link: for a link the kernel would name /bin/sleep as the
    // running file, and the path could never match.
    fs::copy_file("/bin/sleep", zvd);
    ASSERT_TRUE(turn_on_helper(host).ok());
    const auto pid = read_unit(host, helper_label).job.pid;
    ASSERT_TRUE(pid);
    // The stand-in forks, then executes zvd: replace the file only once the process runs it.
    const auto deadline = std::chrono::steady_clock::now() + leaf_test::hang_limit;
    for (;;) {
        // Until the new program has been executed, the process may still show the file it was
        // forked from, or none at all, so the loop goes on until the path is exactly zvd.
        const auto exe = process_executable(*pid);
        if (exe && *exe == zvd) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "zvd never ran";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The new file is written beside the old one and then renamed over it. A running program
    // cannot be opened for writing, whereas a rename just takes the name away from the old file,
    // which lives on in the process.
    fs::copy_file("/bin/sleep", zvd.string() + ".next");
    fs::rename(zvd.string() + ".next", zvd);
    // Makes sure that the situation under test has really come about before the check is judged.
    ASSERT_TRUE(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe").string().ends_with(" (deleted)"));

    auto checked = check_helper_started(host);
    ASSERT_TRUE(checked.ok()) << checked.error().text();
    EXPECT_EQ(*checked, "ZV started from this app");
    EXPECT_EQ(helper_service_status(host), 1);
}

TEST(HelperStatusReport, NamesEachRegistrationState) {
    Sandbox box;
    // An app without a zvd is reported as 3, "not_found", which differs from 0 for a helper that
    // is there but not registered.
    auto host = box.host(box.install_app(std::nullopt));
    EXPECT_EQ(helper_service_status(host), 3);
    auto status = gather_helper_status(host);
    EXPECT_EQ(status.status, "not_found");
    EXPECT_FALSE(status.app_has_helper);
    EXPECT_EQ(status.app_path, (box.home() / ".local/bin/ri-vidovo").string());
    EXPECT_EQ(status.app_in_protected_folder, std::nullopt);

    // Only the path is changed and nothing is created there: the folder is judged from the name
    // alone.
    host.executable = box.home() / "Documents/ri/bin/ri-vidovo";
    EXPECT_EQ(gather_helper_status(host).app_in_protected_folder, "Documents");

    box.remove_manager();
    host = box.host(box.install_app());
    EXPECT_EQ(helper_service_status(host), -1);
    EXPECT_EQ(gather_helper_status(host).status, "unsupported");
    // A missing systemctl gives the same -1 as a manager that cannot be reached.
    host.systemctl.reset();
    EXPECT_EQ(helper_service_status(host), -1);
    EXPECT_EQ(restart_helper(host).error().text(), "ZV is not registered with systemd yet");
}

TEST(HelperStatusReport, WritesEveryMemberInOrderEvenWithBrokenText) {
    const HelperStatus status{"enabled", true, "/opt/zv/zv\xFF", 4242u, true, "/home/u/Downloads/ri", "Downloads"};
    // Comparing text fixes the order of the members as well as their values. The byte 0xFF in the
    // program path comes out as EF BF BD, the UTF-8 form of U+FFFD. The expected text is in three
    // pieces because escapes do not work inside a raw string.
    EXPECT_EQ(
        helper_status_json(status),
        R"({"status":"enabled","running":true,"program":"/opt/zv/zv)"
        "\xEF\xBF\xBD"
        R"(","pid":4242,"app_has_helper":true,"app_path":"/home/u/Downloads/ri","app_in_protected_folder":"Downloads"})");
}

TEST(HelperPlaces, InstalledLocationsAndUserFolders) {
    SetupHost host;
    host.home = "/home/u";
    // "/usrx" and "/home/u/.localx" begin with the letters of an allowed place but are other
    // folders, so whole path components must be compared, not just the start of the text.
    for (const auto& [exe, installed] : std::vector<std::pair<std::string, bool>>{
             {"/usr/bin/ri-vidovo", true},
             {"/usr/local/bin/ri-vidovo", true},
             {"/opt/ri/bin/ri-vidovo", true},
             {"/home/u/.local/bin/ri-vidovo", true},
             {"/usrx/bin/ri-vidovo", false},
             {"/home/u/Downloads/ri-vidovo", false},
             {"/home/u/.localx/ri-vidovo", false},
             {"/tmp/ri-vidovo", false},
         }) {
        host.executable = exe;
        EXPECT_EQ(runs_installed(host), installed) << exe;
    }
    host.executable = "/usr/bin/ri-vidovo";
    // The helper is found relative to the app: from /usr/bin up to /usr and down into libexec.
    EXPECT_EQ(helper_program(host), fs::path("/usr/libexec/ri-vidovo/zvd"));

    leaf_test::TempDir dir;
    // Covers a renamed folder inside the home, one outside it, and one set to the home folder
    // itself.
    dir.write("config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
              "XDG_DOWNLOAD_DIR=\"/data/dl\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    const auto places = user_places("/home/u", dir.path() / "config");
    host.user_places = places;
    // The usual names still count beside the configured ones: /home/u/Downloads is reported
    // although downloads go to /data/dl. If the entry "$HOME/" were taken at its word, every path
    // in the home would be "Documents"; /home/u/apps shows that it is not.
    for (const auto& [exe, folder] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"/home/u/Schreibtisch/ri/ri-vidovo", "Desktop"},
             {"/data/dl/ri-vidovo", "Downloads"},
             {"/home/u/Downloads/ri-vidovo", "Downloads"},
             {"/home/u/Documents/x/ri-vidovo", "Documents"},
             // A user dir set to the home folder itself covers nothing.
             {"/home/u/apps/ri-vidovo", std::nullopt},
         }) {
        host.executable = exe;
        EXPECT_EQ(protected_folder_of(host), folder) << exe;
    }
}

}  // namespace
}  // namespace vidovo
