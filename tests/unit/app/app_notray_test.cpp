// A start where the status-bar item could not be built: the window always shows, closing it is not
// intercepted, and `tray_update` answers that its state is not managed.
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/hooks.hpp"
#include "core/core.hpp"
#include "core/process_state.hpp"
#include "support/fakes.hpp"

namespace vidovo {
namespace {

TEST(NoTray, ShownEvenWhenHiddenAskedAndClosingQuits) {
    Core core(CoreOptions{{"ri-vidovo", "--hidden"}});
    testing::FakeApp app;
    app.build_tray = false;
    setup_app(core, app);
    EXPECT_FALSE(tray_ready());
    EXPECT_FALSE(core.tray_menu);
    EXPECT_EQ(app.calls(), (std::vector<std::string>{"unminimize:main", "show:main", "focus:main"}));
    EXPECT_FALSE(hide_main_on_close(core, app, "main"));

    testing::Call update("tray_update", {{"online", 1}, {"total", 1}, {"approvals", 0}});
    ASSERT_TRUE(invoke_handler(core, update.invoke));
    EXPECT_EQ(update.resolver->error(),
              "state not managed for field `items` on command `tray_update`. You must call "
              "`.manage()` before using this command");
}

}  // namespace
}  // namespace vidovo
