// Reveal and open through the desktop's own services: the FileManager1 interface that file
// managers export on the session bus, and GIO's default handlers (through the shell's opener).
#include "platform/reveal.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <gio/gio.h>
#include <shell/shell.hpp>

#include "base/error.hpp"
#include "platform/platform_info.hpp"

namespace vidovo {
namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

std::string take_message(GError* error) {
    std::string message = error && error->message ? error->message : "unknown failure";
    g_clear_error(&error);
    return message;
}

// A URI for the path, or the reason GLib gives when it cannot make one (a relative path).
Result<std::string> path_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (!uri) return make_error("", take_message(error));
    return std::string(uri.get());
}

std::optional<std::string> show_items(const std::string& uri) {
    if (!session_bus_known()) return std::string("no session bus");
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return take_message(error);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    // Long enough for a file manager that D-Bus starts on demand.
    constexpr int timeout_ms = 10000;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error));
    if (!reply) return take_message(error);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> reveal_file_with(const std::filesystem::path& path, const DesktopStep& show,
                                            const DesktopStep& open_uri) {
    auto file = path_uri(path);
    if (!file) return file.error().message;
    if (!show(*file)) return std::nullopt;
    auto folder = path_uri(path.parent_path());
    if (!folder) return folder.error().message;
    return open_uri(*folder);
}

std::optional<std::string> reveal_file(const std::filesystem::path& path) {
    return reveal_file_with(path, show_items, shell::open_uri);
}

std::optional<std::string> open_with_default_app(const std::filesystem::path& path) {
    auto file = path_uri(path);
    if (!file) return file.error().message;
    return shell::open_uri(*file);
}

}  // namespace vidovo
