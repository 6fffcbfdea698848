/*
 * Checks the helper status as the exact JSON text it is written as, once gathered from the running
 * program and once from a status filled in by hand, and that turning the helper on or off fails
 * with a plain message.
 */
#include "platform/login_item.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/paths.hpp"

namespace vidovo {
namespace {

TEST(HelperStatus, ThisBuildReportsNoHelperHonestly) {
    const auto status = gather_helper_status();
    const auto exe = executable_path();
    ASSERT_TRUE(exe.has_value());
    // Comparing text, not parsed JSON, also pins the order of the members. The path goes through
    // `dump()` so that quotes or backslashes in it are escaped.
    EXPECT_EQ(
        helper_status_json(status),
        R"({"status":"unsupported","running":false,"program":null,"pid":null,"app_has_helper":false,"app_path":)" +
            nlohmann::json(path_text(*exe)).dump() + R"(,"app_in_protected_folder":null})");
    for (const auto& attempt : {turn_on_helper(), set_helper_registered(true), set_helper_registered(false)}) {
        ASSERT_FALSE(attempt.ok());
        EXPECT_EQ(attempt.error().kind, "") << "helper errors are shown as they are, without a kind";
        EXPECT_NE(attempt.error().text().find("not available in this build"), std::string::npos);
    }
}

TEST(HelperStatus, WritesEveryMemberInOrderEvenWithBrokenText) {
    // The 0xFF in the program path must come out as U+FFFD, the bytes EF BF BD. They stand in an
    // ordinary literal between two raw ones, since a raw literal would keep the backslashes.
    const HelperStatus status{"enabled", true, "/opt/zv/zv\xFF", 4242u, true, "/home/u/Downloads/ri", "Downloads"};
    EXPECT_EQ(
        helper_status_json(status),
        R"({"status":"enabled","running":true,"program":"/opt/zv/zv)"
        "\xEF\xBF\xBD"
        R"(","pid":4242,"app_has_helper":true,"app_path":"/home/u/Downloads/ri","app_in_protected_folder":"Downloads"})");
}

}  // namespace
}  // namespace vidovo
