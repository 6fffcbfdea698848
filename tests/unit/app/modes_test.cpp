// The command-line modes: which first arguments select one, and what the built program prints and
// answers in them.
#include "app/modes.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "support/setup_support.hpp"

namespace vidovo {
namespace {

// Only the second element of the list decides, since the first is the program's own name. It must
// match in full and in case, so `--self-check=1` and `--helpers` start the normal app, and a mode
// argument in a later place has no effect.
TEST(Modes, OnlyAnExactFirstArgumentSelectsAMode) {
    // The list may also be empty, so its size has to be looked at before its second element.
    const std::vector<std::pair<std::vector<std::string>, Mode>> cases{
        {{"ri-vidovo"}, Mode::normal},
        {{}, Mode::normal},
        {{"ri-vidovo", "--helper"}, Mode::helper},
        {{"ri-vidovo", "--helper", "status", "more"}, Mode::helper},
        {{"ri-vidovo", "--self-check"}, Mode::self_check},
        {{"ri-vidovo", "--presence-test"}, Mode::presence_test},
        {{"ri-vidovo", "--hidden", "--self-check"}, Mode::normal},
        {{"ri-vidovo", "--SELF-CHECK"}, Mode::normal},
        {{"ri-vidovo", "--self-check=1"}, Mode::normal},
        {{"ri-vidovo", "-self-check"}, Mode::normal},
        {{"ri-vidovo", "--helpers"}, Mode::normal},
        {{"ri-vidovo", "--help"}, Mode::normal},
        {{"ri-vidovo", "zvremote://computers"}, Mode::normal},
    };
    for (const auto& [args, mode] : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(classify_mode(args), mode) << joined;
    }
}

// The status stays -1 unless the program exited by itself, a value no case expects. The text is
// standard output alone.
struct Outcome {
    int status = -1;
    std::string out;
};

// Gives nothing when the variable is unset or the file is absent, which the tests turn into a skip
// rather than a failure.
std::optional<std::filesystem::path> built_program() {
    const char* dir = std::getenv("VIDOVO_BINARY_DIR");
    if (!dir) return std::nullopt;
    auto program = std::filesystem::path(dir) / "src" / "ri-vidovo";
    if (!std::filesystem::exists(program)) return std::nullopt;
    return program;
}

// Runs `program` with `args` (fixed texts of this test, no user input) and collects its output.
std::optional<Outcome> run_program_at(const std::filesystem::path& program, const std::string& args) {
    // The shell splits the unquoted arguments into words, while the quotes keep a program path
    // with spaces in one piece. Dropping standard error means that log lines there cannot upset
    // the one-line check.
    FILE* pipe = popen(("'" + program.string() + "' " + args + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    Outcome o;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) o.out.append(buf.data(), n);
    // Closing waits for the program to end and yields its wait status, not its exit code. Output
    // has been read to the end by now, so the program cannot be stuck on a full pipe or cut off
    // while writing.
    int status = pclose(pipe);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

// The built program, when there is one.
std::optional<Outcome> run_program(const std::string& args) {
    auto program = built_program();
    if (!program) return std::nullopt;
    return run_program_at(*program, args);
}

TEST(Modes, TheProgramAnswersItsModesWithOneLine) {
    struct Case {
        const char* args;
        int status;
        std::optional<std::string> error;  // the failure object's message, when it prints one
    };
    // A missing verb is reported as an empty name between the backquotes. In `bogus status` the
    // first word is the verb, so the valid one after it does not rescue the call.
    const std::vector<Case> cases{
        {"--helper", 1, "unknown verb `` (status, register, unregister, open-settings)"},
        {"--helper bogus status", 1, "unknown verb `bogus` (status, register, unregister, open-settings)"},
        {"--helper STATUS", 1, "unknown verb `STATUS` (status, register, unregister, open-settings)"},
        {"--helper status", 0, std::nullopt},
        {"--helper open-settings", 0, std::nullopt},
        {"--self-check", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = run_program(c.args);
        if (!o) GTEST_SKIP() << "the program is not built";
        EXPECT_EQ(o->status, c.status) << c.args;
        // This must come before the newline check: for empty output the search gives npos, and
        // size minus one wraps round to the same value, so that check would pass.
        ASSERT_FALSE(o->out.empty()) << c.args;
        // The first newline must be the last character, which means exactly one finished line. For
        // `{}` and a newline the size is 3 and the newline is found at 2.
        EXPECT_EQ(o->out.find('\n'), o->out.size() - 1) << c.args << ": " << o->out;
        // With exceptions off, bad JSON becomes a discarded value that is no object, so the next
        // check fails and shows the raw output.
        auto printed = nlohmann::json::parse(o->out, nullptr, false);
        ASSERT_TRUE(printed.is_object()) << c.args << ": " << o->out;
        if (c.error) {
            EXPECT_EQ(printed["error"], *c.error);
            EXPECT_TRUE(printed["status"].is_string());
            // Indexing with a missing key would add it as null, but the two checks above would
            // already have failed for that. The count therefore rules out further keys beside the
            // error and the status.
            EXPECT_EQ(printed.size(), 2u);
        } else if (std::string(c.args) == "--self-check") {
            EXPECT_EQ(printed["app"], "0.1.0");
        } else {
            // These runs have no sandbox around them, so the status may differ between machines
            // and only its type is checked.
            EXPECT_TRUE(printed["status"].is_string()) << o->out;
        }
    }
}

// The `--helper` verbs of an installed copy (in a temporary ~/.local, carrying zvd) against the
// stand-in systemctl found through PATH.
TEST(Modes, HelperVerbsDriveTheUserUnit) {
    auto built = built_program();
    if (!built) GTEST_SKIP() << "the program is not built";
    setup_test::Sandbox box;
    box.script_exec_args({"30"});
    leaf_test::ScopedEnv path("PATH", leaf_test::standins_dir().string() + ":/usr/bin:/bin");
    box.install_app();
    const auto installed = box.home() / ".local/bin/ri-vidovo";
    // A hard link cannot be made over an existing name, so whatever the installation put here goes
    // first.
    std::filesystem::remove(installed);
    std::error_code ec;
    std::filesystem::create_hard_link(*built, installed, ec);
    // Hard links do not work across file systems, for example when the temporary home is on
    // another one than the build folder. A copy does there.
    if (ec) std::filesystem::copy_file(*built, installed);
    const auto unit = box.unit_dir() / "doz.uv.ero.helper.zaduzu.service";

    struct Step {
        const char* verb;
        int status;
        const char* helper;
        bool unit_file;
        std::optional<std::string> error;
    };
    // The steps share one sandbox and each starts from what the one before left, so their order
    // matters. Repeating register and unregister shows that a second call succeeds and changes
    // nothing. The unknown verb fails but still reports the current status.
    const std::vector<Step> steps{
        {"status", 0, "not_registered", false, std::nullopt},
        {"register", 0, "enabled", true, std::nullopt},
        {"register", 0, "enabled", true, std::nullopt},
        {"open-settings", 0, "enabled", true, std::nullopt},
        {"unregister", 0, "not_registered", false, std::nullopt},
        {"unregister", 0, "not_registered", false, std::nullopt},
        {"bogus", 1, "not_registered", false, "unknown verb `bogus` (status, register, unregister, open-settings)"},
    };
    for (const auto& step : steps) {
        // Every step is a new process, so a registration can last from one step to the next only
        // outside the program, as with the unit file checked below.
        auto o = run_program_at(installed, std::string("--helper ") + step.verb);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->status, step.status) << step.verb;
        auto printed = nlohmann::json::parse(o->out, nullptr, false);
        ASSERT_TRUE(printed.is_object()) << step.verb << ": " << o->out;
        EXPECT_EQ(printed["status"], step.helper) << step.verb << ": " << o->out;
        if (step.error) {
            EXPECT_EQ(printed["error"], *step.error);
        } else {
            // The program must name the installed path as its own, not the build folder it was
            // linked from.
            EXPECT_EQ(printed["app_path"], installed.string());
            EXPECT_EQ(printed["app_has_helper"], true);
        }
        EXPECT_EQ(std::filesystem::exists(unit), step.unit_file) << step.verb;
    }

    // The copy in the build folder carries no zvd: it refuses to register and says why.
    auto o = run_program_at(*built, "--helper register");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 1);
    // The whole object is compared, so a refusal must carry these two keys and no others; the
    // app_path of a successful answer would fail here.
    EXPECT_EQ(nlohmann::json::parse(o->out),
              (nlohmann::json{{"error",
                               "this copy of RI Vidovo does not include the ZV background helper; install the latest "
                               "RI Vidovo"},
                              {"status", "not_found"}}));

    // Without a user manager the status says so, and registering fails with systemctl's words.
    box.remove_manager();
    // The installed copy is used because it carries zvd: it gets past the refusal above and
    // reaches systemctl. This comes last because the earlier steps need the manager.
    o = run_program_at(installed, "--helper register");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 1);
    EXPECT_EQ(nlohmann::json::parse(o->out),
              (nlohmann::json{{"error", "Failed to connect to bus: No medium found"}, {"status", "unsupported"}}));
}

}  // namespace
}  // namespace vidovo
