// The allow-list of the account routes and the computer-name rule the invite route applies.
#include "daemon/account.hpp"

#include <gtest/gtest.h>

#include "support/account_routes.hpp"

namespace vidovo {
namespace {

TEST(AccountRoutes, OnlyTheSixRoutesPass) {
    for (const auto& c : route_cases)
        EXPECT_EQ(outcome(c), c.answer) << c.method << " " << c.path << " " << c.body.dump();
}

TEST(ComputerName, NotBlankAtMost64CharactersNoControls) {
    EXPECT_TRUE(is_computer_name("Ana's laptop"));
    EXPECT_TRUE(is_computer_name("Kuća – ured 办公室"));
    EXPECT_TRUE(is_computer_name(std::string(64, 'x')));
    std::string accented;
    for (int i = 0; i < 64; ++i) accented += "é";
    EXPECT_TRUE(is_computer_name(accented));  // characters, not bytes, are counted
    EXPECT_FALSE(is_computer_name(accented + "é"));
    EXPECT_FALSE(is_computer_name(std::string(65, 'x')));
    EXPECT_FALSE(is_computer_name(""));
    EXPECT_FALSE(is_computer_name(" \u3000\t"));
    EXPECT_FALSE(is_computer_name("a\nb"));
    EXPECT_FALSE(is_computer_name("a\x7F"));
    EXPECT_FALSE(is_computer_name("a\u0085b"));
}

}  // namespace
}  // namespace vidovo
