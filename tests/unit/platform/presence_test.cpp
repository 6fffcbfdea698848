#include <gtest/gtest.h>

#include "platform/presence.hpp"

namespace vidovo {
namespace {

TEST(PresenceTest, SaysUnavailableAndFails) {
    testing::internal::CaptureStdout();
    const int status = presence_test();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "unavailable: owner confirmation is not available in this build yet\n");
    EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace vidovo
