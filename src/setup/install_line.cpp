#include "setup/install_line.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "vidovo/app_config.hpp"

namespace vidovo {

namespace {

using nlohmann::json;

struct JoinPrefix {
    std::string_view prefix;
    std::size_t max_bytes;
};
constexpr std::array<JoinPrefix, 2> join_prefixes{{{"zvj2.", 405}, {"zvj3.", 505}}};
constexpr std::size_t join_min_bytes = 6;

bool is_join_code_byte(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

bool is_hex_digest(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Printable ASCII without blanks, so the line stays one line in every terminal, and without the
// brackets and braces that curl would expand into other addresses.
bool is_plain_location(std::string_view url) {
    return !url.empty() && std::all_of(url.begin(), url.end(), [](char c) {
        return c > 0x20 && c < 0x7F && c != '[' && c != ']' && c != '{' && c != '}';
    });
}

// `text` as it may stand inside single quotes of each shell.
std::string sh_inside_quotes(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out;
}

std::string powershell_inside_quotes(std::string_view text) {
    // PowerShell ends a single-quoted string at any of ' U+2018 U+2019 U+201A U+201B; doubling
    // one keeps it as a literal.
    constexpr std::array<std::string_view, 4> curly{"\u2018", "\u2019", "\u201A", "\u201B"};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\'') {
            out += "''";
            ++i;
            continue;
        }
        const auto match =
            std::find_if(curly.begin(), curly.end(), [&](std::string_view q) { return text.substr(i).starts_with(q); });
        if (match != curly.end()) {
            out += *match;
            out += *match;
            i += match->size();
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::string linux_line(std::string_view url, std::string_view sha256, const std::optional<std::string>& code) {
    const std::string env = code ? "ZV_JOIN_CODE=" + sh_quoted(*code) + " " : std::string();
    return "t=$(mktemp -d) && { curl -fsSLo \"$t/zvi.sh\" " + sh_quoted(url) + " && (cd \"$t\" && echo '" +
           sh_inside_quotes(sha256) +
           "  zvi.sh' | if command -v sha256sum >/dev/null; then sha256sum -c -; else shasum -a 256 -c -; fi "
           ">/dev/null) && " +
           env + "sh \"$t/zvi.sh\"; s=$?; rm -rf \"$t\"; (exit $s); }";
}

std::string windows_line(std::string_view url, std::string_view sha256, const std::optional<std::string>& code) {
    const std::string env = code ? " $env:ZV_JOIN_CODE=" + powershell_quoted(*code) + ";" : std::string();
    const std::string cleanup = code ? "Remove-Item Env:ZV_JOIN_CODE,$f -ea 0" : "Remove-Item $f -ea 0";
    return "$f=New-TemporaryFile; iwr -UseBasicParsing " + powershell_quoted(url) +
           " -OutFile $f; if((Get-FileHash $f).Hash -ne '" + powershell_inside_quotes(sha256) +
           "'){throw 'ZV script did not match'};" + env + " try{iex (gc $f -Raw)}finally{" + cleanup + "}";
}

}  // namespace

bool is_manifest_name(std::string_view text) {
    return !text.empty() && text.size() <= 120 && std::all_of(text.begin(), text.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    });
}

bool is_install_join_code(std::string_view code) {
    for (const auto& [prefix, max_bytes] : join_prefixes) {
        if (!code.starts_with(prefix)) continue;
        const auto rest = code.substr(prefix.size());
        return code.size() >= join_min_bytes && code.size() <= max_bytes &&
               std::all_of(rest.begin(), rest.end(), is_join_code_byte);
    }
    return false;
}

std::string sh_quoted(std::string_view text) { return "'" + sh_inside_quotes(text) + "'"; }

std::string powershell_quoted(std::string_view text) { return "'" + powershell_inside_quotes(text) + "'"; }

Result<std::optional<std::string>> add_computer_line(std::string_view os, const std::optional<std::string>& join_code,
                                                     std::string_view manifest, std::string_view base_url) {
    if (join_code && !is_install_join_code(*join_code)) return make_error("bad_request", "that is not a join code");
    std::string_view key;
    if (os == "linux")
        key = "linux";
    else if (os == "windows")
        key = "win32";
    else
        return std::optional<std::string>();

    json pins;
    try {
        pins = json::parse(manifest);
    } catch (const json::exception& e) {
        return make_error("pins", e.what());
    }
    const auto version = pins.is_object() ? pins.find("version") : pins.end();
    if (!pins.is_object() || version == pins.end() || !version->is_string() ||
        !is_manifest_name(version->get_ref<const std::string&>()))
        return make_error("pins", "no version");
    const auto assets = pins.find("assets");
    if (assets == pins.end() || !assets->is_array()) return std::optional<std::string>();
    const auto entry = std::find_if(assets->begin(), assets->end(), [&](const json& asset) {
        return asset.is_object() && asset.value("kind", json()) == "installer" && asset.value("os", json()) == key;
    });
    if (entry == assets->end()) return std::optional<std::string>();
    const json file = entry->value("file", json());
    if (!file.is_string() || !is_manifest_name(file.get_ref<const std::string&>()))
        return make_error("pins", "bad file name");
    const json sha256 = entry->value("sha256", json());
    if (!is_hex_digest(sha256)) return make_error("pins", "bad sha256");
    if (!is_plain_location(base_url)) return make_error("pins", "bad download location");

    const std::string url = std::string(base_url) + "/v" + version->get<std::string>() + "/" + file.get<std::string>();
    const auto& digest = sha256.get_ref<const std::string&>();
    return std::optional<std::string>(os == "linux" ? linux_line(url, digest, join_code)
                                                    : windows_line(url, digest, join_code));
}

Result<std::optional<std::string>> setup_add_computer_line(std::string_view os,
                                                           const std::optional<std::string>& join_code) {
    return add_computer_line(os, join_code, config::installer_pins(), config::download_base_url());
}

}  // namespace vidovo
