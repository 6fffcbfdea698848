#include "platform/code_app.hpp"

#include <variant>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <shell/files.hpp>
#include <shell/glib_ptr.hpp>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "programs/child.hpp"

namespace vidovo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t path_max_chars = 100;

void percent_encode(std::string_view segment, std::string& into) {
    constexpr char digits[] = "0123456789ABCDEF";
    for (const char ch : segment) {
        if (is_ascii_alnum(ch)) {
            into += ch;
            continue;
        }
        const auto byte = static_cast<unsigned char>(ch);
        into += '%';
        into += digits[byte >> 4];
        into += digits[byte & 15];
    }
}

// Waits for the launcher so that it is reaped once it ends; a launcher still running when the
// runtime stops is killed and reaped by its owner.
boost::asio::awaitable<void> reap(ChildProcess child) { static_cast<void>(co_await child.wait()); }

}  // namespace

std::optional<fs::path> find_desktop_entry(std::string_view desktop_id) {
    // The folders GIO looks in, in its order; the first that holds the entry decides, as with GIO.
    // The entry is read here with the bounded reader and only its text goes to GIO: GIO's own
    // lookup opens the file as it finds it, and a FIFO under that name would hold the caller (the
    // GTK thread) for ever.
    std::vector<fs::path> folders{fs::path(g_get_user_data_dir())};
    for (const char* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir) folders.emplace_back(*dir);
    for (const auto& folder : folders) {
        const fs::path file = folder / "applications" / std::string(desktop_id);
        auto text = shell::read_small_file(file.string(), shell::settings_file_limit, shell::Links::follow);
        if (const auto* fault = std::get_if<shell::FileFault>(&text)) {
            if (fault->kind == shell::FileFault::Kind::missing) continue;
            return std::nullopt;  // something unreadable under that name hides the later folders, as it would GIO's
        }
        const std::string& data = std::get<std::string>(text);
        shell::glib::KeyFile keys(g_key_file_new());
        if (!g_key_file_load_from_data(keys.get(), data.data(), data.size(), G_KEY_FILE_NONE, nullptr))
            return std::nullopt;
        // GIO's own rules for whether the entry counts: it parses (TryExec found...) and is not
        // Hidden, which stands for "deleted".
        shell::glib::Object<GDesktopAppInfo> info(g_desktop_app_info_new_from_keyfile(keys.get()));
        if (!info || g_desktop_app_info_get_is_hidden(info.get())) return std::nullopt;
        return file;
    }
    return std::nullopt;
}

std::optional<fs::path> find_code_app() { return find_desktop_entry(code_app_desktop_id); }

Result<std::string> zvcode_url(std::string_view path) {
    std::string_view clean = trim_space(path);
    while (clean.starts_with('/')) clean.remove_prefix(1);
    while (clean.ends_with('/')) clean.remove_suffix(1);

    const Error refused = make_error("bad_request", "that path is not allowed");
    if (code_point_count(clean) > path_max_chars) return refused;
    if (has_control(clean)) return refused;

    std::string url = "zvcode://";
    std::size_t start = 0;
    for (;;) {
        const auto slash = clean.find('/', start);
        const auto segment =
            clean.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "." || segment == "..") return refused;
        percent_encode(segment, url);
        if (slash == std::string_view::npos) break;
        url += '/';
        start = slash + 1;
    }
    return url;
}

Status zvcode_open(Runtime& runtime, const std::optional<fs::path>& entry, std::string_view path) {
    if (!entry) return make_error("not_installed", "VA Zive is not installed on this computer");
    auto url = zvcode_url(path);
    if (!url) return url.error();
    const auto gio = find_in_path("gio");
    if (!gio) return make_error("open", "could not start gio: it is not on the search path");
    // The launcher's own output means nothing to the page; it goes to the null device.
    const std::vector<std::string> args{"launch", path_text(*entry), *url};
    auto child = ChildProcess::start(runtime.executor(), *gio, args, ChildStdio{});
    if (!child) return make_error("open", std::move(child).error().message);
    runtime.spawn(reap(std::move(child).value()));
    return success();
}

}  // namespace vidovo
