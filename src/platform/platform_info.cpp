/*
 * Collects facts about the build, the session and the user's rights into one ordered JSON object.
 * Most are read directly from the environment or the system; the keychain fact needs a D-Bus call,
 * made only after session_bus_known has found a bus. Null stands for a fact that is unset or could
 * not be asked.
 */
#include "platform/platform_info.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gio/gio.h>
#include <shell/glib_ptr.hpp>
#include <sys/stat.h>

#include "base/text.hpp"
#include "vidovo/app_config.hpp"

namespace vidovo {

namespace {

// Chosen at compile time, so it names the build and not the processor: a 32-bit x86 build on a
// 64-bit machine says "x86".
constexpr const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

// The variable's value as text, or null when it is unset or empty.
nlohmann::ordered_json env_or_null(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return nullptr;
    return lossy_utf8(value);
}

}  // namespace

bool session_bus_known() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    // Without an address, the socket at its usual place counts, such as /run/user/1000/bus; a
    // plain file of that name does not.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

namespace {

// Whether the Secret Service owns its name on the session bus; null when there is no bus to ask.
nlohmann::ordered_json secret_service_present() {
    if (!session_bus_known()) return nullptr;
    GError* error = nullptr;
    shell::glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return nullptr;
    }
    constexpr int timeout_ms = 500;
    // NameHasOwner does not start the service, so one that is installed but not running gives
    // false. The demanded reply type makes the unpacking below match.
    shell::glib::Variant reply(
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error));
    // A bus that was reached but gave no valid answer in time counts as false, not null.
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    // The comparison yields a real bool; a gboolean is an int and would appear in the JSON as a
    // number.
    return owned != FALSE;
}

}  // namespace

nlohmann::ordered_json platform_info() {
    return {
        {"os", os_name},
        {"arch", build_arch()},
        {"session", env_or_null("XDG_SESSION_TYPE")},
        {"desktop", env_or_null("XDG_CURRENT_DESKTOP")},
        {"appimage", std::getenv("APPIMAGE") != nullptr},
        {"uinput", ::access("/dev/uinput", W_OK) == 0},
        {"keychain", secret_service_present()},
        {"elevated", ::geteuid() == 0},
    };
}

}  // namespace vidovo
