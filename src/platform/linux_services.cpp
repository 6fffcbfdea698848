/*
 * Connects the abstract desktop services to the shell library, GIO and D-Bus, and linux_services
 * bundles one implementation of each. Sending a notification and showing items report through an
 * optional text: none means success, a value is the reason for failure. The computer name comes
 * from trying one source after another until one gives usable text. Confirmation crosses threads:
 * show posts the dialog to the main thread, and the answer comes back later through the callback.
 */
#include "platform/linux_services.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gio/gio.h>
#include <shell/glib_ptr.hpp>
#include <shell/shell.hpp>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/platform_info.hpp"
#include "platform/secret_store.hpp"
#include "programs/child.hpp"

namespace vidovo {

namespace {

constexpr const char* unnamed_machine = "this machine";

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    // A value that is not UTF-8 counts as unset, so the caller moves on to its next source, while
    // an empty value is still returned as a value.
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> hostname_from_program(std::chrono::milliseconds limit) {
    const auto program = find_in_path("hostname");
    if (!program) return std::nullopt;
    // The limit keeps a hanging program from holding up the caller: the run then fails and the
    // next source is tried. Output such as "ada-pc\n" ends up as "ada-pc".
    auto run = run_child_blocking(*program, {}, limit);
    if (!run || !is_valid_utf8(run->out)) return std::nullopt;
    const auto name = trim_space(run->out);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> hostname_from_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail state on the receiving stream, not on the input, so it passes
    // this check and is caught by the empty test below.
    if (in.bad() || !is_valid_utf8(text.view())) return std::nullopt;
    const auto name = trim_space(text.view());
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace

std::optional<std::string> LinuxNotifications::send(const std::string& title, const std::string& body) {
    return shell::notify(title, body);
}

std::string LinuxComputerName::hostname() {
    if (auto name = hostname_from_program(limit_)) return *name;
    if (auto name = hostname_from_file(hostname_file_)) return *name;
    // A set COMPUTERNAME ends the search even when empty: HOSTNAME is then not consulted.
    if (auto name = env_text("COMPUTERNAME")) return name->empty() ? unnamed_machine : *name;
    if (auto name = env_text("HOSTNAME"); name && !name->empty()) return *name;
    return unnamed_machine;
}

std::optional<std::string> LinuxDesktop::show_items(const std::string& file_uri) {
    // Asked before GIO is, because g_bus_get_sync could otherwise try to start a bus of its own.
    if (!session_bus_known()) return std::string("no session bus");
    GError* error = nullptr;
    shell::glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return shell::glib::take_message(error);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri.c_str());
    // Long enough for a file manager that D-Bus starts on demand.
    constexpr int timeout_ms = 10000;
    // The call blocks for up to the timeout. g_variant_new uses up the builder and the call takes
    // over the floating parameters, so neither is freed here. No reply type is demanded, since
    // only success or failure matters.
    shell::glib::Variant reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error));
    if (!reply) return shell::glib::take_message(error);
    return std::nullopt;
}

std::optional<std::string> LinuxDesktop::open_uri(const std::string& uri) { return shell::open_uri(uri); }

void LinuxDesktop::keep_carets_still(bool still) { shell::keep_carets_still(still); }

MainThreadConfirm::MainThreadConfirm(Presenter present) : present_(std::move(present)) {}

MainThreadConfirm::MainThreadConfirm()
    : present_([](const std::string& title, const std::string& message, const std::string& action,
                  std::function<void(ConfirmAnswer)> done) {
          shell::confirm_dialog(title, message, action, std::move(done));
      }) {}

// The presenter and the texts are copied into the callable, so it does not depend on this object
// or the caller's strings when it runs.
void MainThreadConfirm::show(const std::string& title, const std::string& message, const std::string& action,
                             std::function<void(ConfirmAnswer)> done) {
    // When the main thread's queue has ended the callable is dropped, and `done` with it: a no.
    shell::post([present = present_, title, message, action, done = std::move(done)]() mutable {
        present(title, message, action, std::move(done));
    });
}

nlohmann::ordered_json LinuxPlatformFacts::facts() { return platform_info(); }

nlohmann::ordered_json LinuxPlatformFacts::cursor_blink() {
    const shell::CursorBlink blink = shell::cursor_blink();
    return {{"blinks", blink.blinks}, {"timeout_s", blink.timeout_s}};
}

// Every call makes new objects. The initializers must stay in the order in which Services declares
// its fields.
Services linux_services() {
    return Services{
        .notifications = std::make_shared<LinuxNotifications>(),
        .computer_name = std::make_shared<LinuxComputerName>(),
        .desktop = std::make_shared<LinuxDesktop>(),
        .confirm = std::make_shared<MainThreadConfirm>(),
        .facts = std::make_shared<LinuxPlatformFacts>(),
        .secrets = std::make_shared<LinuxSecretStore>(),
    };
}

}  // namespace vidovo
