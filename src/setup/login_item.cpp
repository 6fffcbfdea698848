#include "setup/login_item.hpp"

#include <sstream>

#include <shell/files.hpp>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "setup/files.hpp"

namespace vidovo {

namespace fs = std::filesystem;

namespace {

// The file's own string escapes (\s \n \t \r \\), undone.
std::string unescape_string(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        switch (next) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

}  // namespace

std::optional<fs::path> autostart_entry_path(const SetupHost& host) {
    if (!host.config_home) return std::nullopt;
    return *host.config_home / "autostart" / "dir.ud.idovez.desktop";
}

Result<std::string> desktop_exec_word(const fs::path& program) {
    const std::string& path = program.native();
    if (!is_valid_utf8(path) || has_control(path))
        return setup_error("RI Vidovo cannot be opened at login from " + path_text(program) +
                           " (its path holds control characters or is not UTF-8)");
    // The entry's own form for "%" is "%%", yet GLib looks for the program under the undoubled
    // text and drops the entry, and a single "%" is no valid entry: no entry starts such a path.
    if (path.find('%') != std::string::npos)
        return setup_error("RI Vidovo cannot be opened at login from " + path_text(program) +
                           " (desktops do not start a program whose path holds \"%\"); install it in a folder without "
                           "\"%\" in its path");
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string word;
    for (char c : quoted) {
        if (c == '\\') word += '\\';
        word += c;
    }
    return word;
}

std::optional<std::string> desktop_exec_program(std::string_view exec_value) {
    const std::string value = unescape_string(exec_value);
    std::string word;
    std::size_t i = 0;
    if (!value.empty() && value[0] == '"') {
        bool closed = false;
        for (i = 1; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                word += value[++i];
            } else if (value[i] == '"') {
                closed = true;
                break;
            } else {
                word += value[i];
            }
        }
        if (!closed) return std::nullopt;
    } else {
        while (i < value.size() && value[i] != ' ' && value[i] != '\t') word += value[i++];
    }
    std::string program;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
        program += word[k];
    }
    if (program.empty()) return std::nullopt;
    return program;
}

Result<std::string> autostart_entry_text(const fs::path& program) {
    auto word = desktop_exec_word(program);
    if (!word) return std::move(word).error();
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=RI Vidovo\n"
           "Comment=Opens RI Vidovo in the background when you log in\n"
           "Exec=" +
           *word +
           " --hidden\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool login_item_status(const SetupHost& host) {
    auto entry = autostart_entry_path(host);
    if (!entry || !host.executable) return false;
    // A link in its place is not our entry (we never write through one).
    auto read = shell::read_small_file(entry->native(), shell::settings_file_limit, shell::Links::refuse);
    const auto* text = std::get_if<std::string>(&read);
    if (!text) return false;
    bool in_entry = false;
    std::optional<std::string> program;
    bool switched_off = false;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const auto key = trim_space(std::string_view(line).substr(0, eq));
        const auto value = trim_space(std::string_view(line).substr(eq + 1));
        if (key == "Exec")
            program = desktop_exec_program(value);
        else if (key == "Hidden" && value == "true")
            switched_off = true;
        else if (key == "X-GNOME-Autostart-enabled" && value == "false")
            switched_off = true;
    }
    return !switched_off && program && *program == host.executable->native();
}

Status login_item_set_enabled(const SetupHost& host, bool on) {
    if (!host.executable || !runs_installed(host))
        return setup_error(
            "RI Vidovo can only open at login when it runs from an installed location (/usr, /opt or ~/.local)");
    auto entry = autostart_entry_path(host);
    if (!entry) return setup_error("cannot find your configuration folder");
    if (!on) return remove_file_durably(*entry);
    auto text = autostart_entry_text(*host.executable);
    if (!text) return std::move(text).error();
    if (auto ready = ensure_folder(entry->parent_path()); !ready) return ready;
    return write_file_atomically(*entry, *text, 0644);
}

}  // namespace vidovo
