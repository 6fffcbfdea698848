#include "platform/reveal.hpp"

#include <gio/gio.h>
#include <shell/glib_ptr.hpp>

#include "base/error.hpp"

namespace vidovo {
namespace {

// A URI for the path, or the reason GLib gives when it cannot make one (a relative path).
Result<std::string> path_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    shell::glib::Owned<> uri(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (!uri) return make_error("", shell::glib::take_message(error));
    return std::string(uri.get());
}

}  // namespace

std::optional<std::string> reveal_file(Desktop& desktop, const std::filesystem::path& path) {
    auto file = path_uri(path);
    if (!file) return file.error().message;
    if (!desktop.show_items(*file)) return std::nullopt;
    auto folder = path_uri(path.parent_path());
    if (!folder) return folder.error().message;
    return desktop.open_uri(*folder);
}

std::optional<std::string> open_with_default_app(Desktop& desktop, const std::filesystem::path& path) {
    auto file = path_uri(path);
    if (!file) return file.error().message;
    return desktop.open_uri(*file);
}

}  // namespace vidovo
