/*
 * Checks two process-wide values: a resource directory that can be replaced, cleared and read
 * during writes, and a tray flag that stays set once raised.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process_state.hpp"

namespace vidovo {
namespace {

TEST(ResourceDir, StoresReplacesAndTreatsEmptyAsUnknown) {
    set_resource_dir("/opt/ri/resources");
    EXPECT_EQ(resource_dir(), "/opt/ri/resources");
    set_resource_dir("");
    EXPECT_EQ(resource_dir(), std::nullopt);
    set_resource_dir("/other");
    set_resource_dir(std::nullopt);
    EXPECT_EQ(resource_dir(), std::nullopt);
}

TEST(ResourceDir, ReadersNeverSeeATornValue) {
    // Each value repeats one letter, so a mix of the two equals neither.
    const std::string a(4096, 'a'), b(4096, 'b');
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) set_resource_dir(i % 2 ? a : b);
    });
    // A plain bool is enough: one thread writes it and it is read after the joins.
    bool torn = false;
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i)
            if (auto v = resource_dir(); v && *v != a && *v != b) torn = true;
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
    set_resource_dir(std::nullopt);
}

// Needs a process in which nothing has raised the flag yet.
TEST(TrayReady, GoesFromFalseToTrueOnce) {
    EXPECT_FALSE(tray_ready());
    set_tray_ready();
    set_tray_ready();
    EXPECT_TRUE(tray_ready());
}

}  // namespace
}  // namespace vidovo
