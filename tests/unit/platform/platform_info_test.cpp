/*
 * Checks the description of the machine and the self-check report, down to the order of their
 * members. The environment is set before each call, since both answers depend on it. For the
 * keychain member three states are told apart: null without a session bus, false on a bus where
 * nobody owns the secret service's name, and true once a connection owns it. The last two need a
 * bus of their own, which PrivateBus starts and stops.
 */
#include "platform/platform_info.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "app/self_check.hpp"

// Owning a bus name needs GIO's headers, which reach the tests through the libraries they link;
// a build without them leaves that one test out.
#if __has_include(<gio/gio.h>)
#include <gio/gio.h>
// Guards both PrivateBus and its test, so neither is compiled without the header.
#define VIDOVO_TEST_HAS_GIO 1
#endif

#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using leaf_test::ScopedEnv;
using leaf_test::TempDir;
namespace fs = std::filesystem;

// No session bus to be found: the keychain member must then be null without starting a bus.
struct NoBus {
    // Must come before `dir`, which is initialised from its path. The folder is empty, so no bus
    // socket is found in it either.
    TempDir runtime;
    ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    ScopedEnv dir{"XDG_RUNTIME_DIR", runtime.path().string()};
};

TEST(PlatformInfo, DescribesThisMachineInOrder) {
    NoBus no_bus;
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
    ScopedEnv appimage("APPIMAGE", "");
    const auto info = platform_info();
    // The keys are gathered in iteration order, so the comparison fails if the members are merely
    // sorted: "appimage" would then come first.
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "session", "desktop", "appimage", "uinput", "keychain",
                                              "elevated"}));
    EXPECT_EQ(info["os"], "linux");
#if defined(__x86_64__)
    EXPECT_EQ(info["arch"], "x86_64");
#endif
    EXPECT_EQ(info["session"], "wayland");
    EXPECT_EQ(info["desktop"], nullptr);
    EXPECT_EQ(info["appimage"], true) << "set to an empty value still counts";
    // Worked out from the running machine, so the test holds with or without access to the device;
    // `elevated` below is treated the same way.
    EXPECT_EQ(info["uinput"], ::access("/dev/uinput", W_OK) == 0);
    EXPECT_EQ(info["keychain"], nullptr);
    EXPECT_EQ(info["elevated"], ::geteuid() == 0);
}

#if defined(VIDOVO_TEST_HAS_GIO)
// A private session bus for one test, stopped at the end.
class PrivateBus {
public:
    PrivateBus() {
        // With `--fork` the started command ends while the bus lives on in the background, so
        // `pclose` does not wait for the bus, and the printed pid is the only handle for stopping
        // it. The address is read first, then the pid. If the start fails, the address stays empty
        // and the pid 0.
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!out) return;
        char line[512];
        if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        ::pclose(out);
    }
    ~PrivateBus() {
        // The check matters: `kill` with pid 0 would signal this process's whole group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = 0;
};

TEST(PlatformInfo, AsksTheSessionBusForTheSecretService) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    // Set before the first use of the session bus below, which takes its address from here.
    // Declared after `bus`, it is also undone before the bus is stopped.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());

    // The shared session connection must not end this process when the private bus goes away.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    g_dbus_connection_set_exit_on_close(shared, FALSE);

    EXPECT_EQ(platform_info()["keychain"], false);

    // A second connection plays the secret service, so the name belongs to someone other than the
    // shared connection. The message bus flag makes it introduce itself to the bus, which is
    // required before other calls.
    GDBusConnection* owner =
        g_dbus_connection_new_for_address_sync(bus.address().c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);

    EXPECT_EQ(platform_info()["keychain"], true);

    g_dbus_connection_close_sync(owner, nullptr, nullptr);
    g_object_unref(owner);
    g_object_unref(shared);
}
#endif

TEST(SelfCheck, ReportsSortedMembers) {
    TempDir tmp;
    const auto viewer = tmp.write("app/zv-stream-view", "", fs::perms(0755));
    // The first candidate is never created, so the viewer found must be the second, while the
    // searched list still names both in the order given.
    const std::vector<fs::path> candidates{tmp.path() / "res/zv-stream-view", viewer};
    {
        ScopedEnv appimage("APPIMAGE", "");
        EXPECT_EQ(self_check(candidates, ZvCli{"/opt/x/zv", true}).dump(),
                  R"({"app":"0.1.0","appimage":true,"os":"linux","viewer":")" + viewer.string() +
                      R"(","viewer_searched":[")" + candidates[0].string() + R"(",")" + viewer.string() +
                      R"("],"zv":"/opt/x/zv","zv_bundled":true})");
    }
    // Without candidates or a `zv`, the members stay in the report as null, an empty list and
    // false; none is left out.
    ScopedEnv appimage("APPIMAGE", std::nullopt);
    EXPECT_EQ(
        self_check({}, std::nullopt).dump(),
        R"({"app":"0.1.0","appimage":false,"os":"linux","viewer":null,"viewer_searched":[],"zv":null,"zv_bundled":false})");
}

}  // namespace
}  // namespace vidovo
