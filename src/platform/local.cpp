#include "platform/local.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "base/paths.hpp"
#include "programs/child.hpp"

#include "shell/shell.hpp"

namespace vidovo {

namespace {

constexpr const char* unnamed_machine = "this machine";

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> hostname_from_program(std::chrono::milliseconds limit) {
    const auto program = find_in_path("hostname");
    if (!program) return std::nullopt;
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
    if (in.bad() || !is_valid_utf8(text.view())) return std::nullopt;
    const auto name = trim_space(text.view());
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace

std::string local_home() {
    if (auto home = home_folder()) return lossy_utf8(*home);
    return "/";
}

std::string local_hostname_from(const std::filesystem::path& hostname_file, std::chrono::milliseconds limit) {
    if (auto name = hostname_from_program(limit)) return *name;
    if (auto name = hostname_from_file(hostname_file)) return *name;
    // A set COMPUTERNAME ends the search even when empty: HOSTNAME is then not consulted.
    if (auto name = env_text("COMPUTERNAME")) return name->empty() ? unnamed_machine : *name;
    if (auto name = env_text("HOSTNAME"); name && !name->empty()) return *name;
    return unnamed_machine;
}

std::string local_hostname() { return local_hostname_from("/etc/hostname", std::chrono::seconds(2)); }

std::string markup_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

Status notify_linux_with(const std::string& title, const std::string& body, const Notifier& send) {
    // The summary is plain text for notification servers; only the body is read as markup, so only
    // the body is escaped (an escaped summary would show "&amp;" to the user). Escaping follows the
    // cut so that no entity is cut in half.
    const auto clean_title = sanitize_display_name(title, 200);
    const auto clean_body = markup_escape(sanitize_display_name(body, 300));
    if (auto failure = send(clean_title, clean_body)) return make_error("unavailable", *failure);
    return success();
}

Status notify_linux(const std::string& title, const std::string& body) {
    return notify_linux_with(title, body, [](const std::string& t, const std::string& b) { return shell::notify(t, b); });
}

}  // namespace vidovo
