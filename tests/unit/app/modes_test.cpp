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

namespace vidovo {
namespace {

TEST(Modes, OnlyAnExactFirstArgumentSelectsAMode) {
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

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs the built program with `args` (fixed texts of this test, no user input) and collects its output.
std::optional<Outcome> run_program(const std::string& args) {
    const char* dir = std::getenv("VIDOVO_BINARY_DIR");
    if (!dir) return std::nullopt;
    auto program = std::filesystem::path(dir) / "src" / "ri-vidovo";
    if (!std::filesystem::exists(program)) return std::nullopt;
    FILE* pipe = popen((program.string() + " " + args + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    Outcome o;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) o.out.append(buf.data(), n);
    int status = pclose(pipe);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

TEST(Modes, TheProgramAnswersItsModesWithOneLine) {
    struct Case {
        const char* args;
        int status;
        std::optional<std::string> error;  // the failure object's message, when it prints one
    };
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
        ASSERT_FALSE(o->out.empty()) << c.args;
        EXPECT_EQ(o->out.find('\n'), o->out.size() - 1) << c.args << ": " << o->out;
        auto printed = nlohmann::json::parse(o->out, nullptr, false);
        ASSERT_TRUE(printed.is_object()) << c.args << ": " << o->out;
        if (c.error) {
            EXPECT_EQ(printed["error"], *c.error);
            EXPECT_TRUE(printed["status"].is_string());
            EXPECT_EQ(printed.size(), 2u);
        } else if (std::string(c.args) == "--self-check") {
            EXPECT_EQ(printed["app"], "0.1.0");
        } else {
            EXPECT_TRUE(printed["status"].is_string()) << o->out;
        }
    }
}

}  // namespace
}  // namespace vidovo
