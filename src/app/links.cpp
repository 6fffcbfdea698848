#include "app/links.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vidovo {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_special(std::string_view scheme) {
    constexpr std::array<std::string_view, 6> special{"http", "https", "ws", "wss", "ftp", "file"};
    return std::find(special.begin(), special.end(), scheme) != special.end();
}

bool forbidden_host_char(char c) {
    constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return forbidden.find(c) != std::string_view::npos;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || lowered(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
    auto s = lowered(seg);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The host part of an authority (after any user information), checked; nothing on failure.
std::optional<std::string> parse_host(std::string_view authority, bool special) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
        std::size_t digits = port.find_first_not_of('0');
        if (digits != std::string_view::npos &&
            (port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535))
            return std::nullopt;
    }
    if (host.starts_with('[')) {
        if (!host.ends_with(']') || host.size() < 3) return std::nullopt;
        return lowered(host);
    }
    if (special) {
        if (host.empty()) return std::nullopt;
        std::string decoded = lowered(percent_decode(host));
        // A domain may not hold a control character either, escaped or not.
        const auto forbidden_in_domain = [](char c) {
            return forbidden_host_char(c) || c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        };
        if (std::any_of(decoded.begin(), decoded.end(), forbidden_in_domain)) return std::nullopt;
        return decoded;
    }
    if (std::any_of(host.begin(), host.end(), forbidden_host_char)) return std::nullopt;
    return std::string(host);
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
    if (!for_each_code_point(text, [](char32_t, std::string_view) {})) return std::nullopt;
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < input.size() &&
           (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return std::nullopt;

    UrlParts url;
    url.scheme = lowered(std::string_view(input).substr(0, i));
    std::string_view rest = std::string_view(input).substr(i + 1);
    const bool special = is_special(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    bool has_authority = false;
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        url.host = parse_host(rest.substr(0, end), special);
        if (!url.host) return std::nullopt;
        rest.remove_prefix(end);
    }
    url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return url;
}

std::optional<std::string> deep_link_route(std::string_view text) {
    auto url = parse_url(text);
    if (!url || (url->scheme != "zvremote" && url->scheme != "zvstream")) return std::nullopt;
    if (!url->host || *url->host != "computers") return std::nullopt;

    // Dot segments are resolved before empty ones are dropped, as a browser's parser would.
    std::vector<std::string_view> segments;
    std::string_view path = url->path;
    if (path.starts_with('/')) {
        path.remove_prefix(1);
        while (true) {
            std::size_t end = path.find('/');
            std::string_view seg = path.substr(0, end);
            if (is_double_dot(seg)) {
                if (!segments.empty()) segments.pop_back();
            } else if (!is_single_dot(seg)) {
                segments.push_back(seg);
            }
            if (end == std::string_view::npos) break;
            path.remove_prefix(end + 1);
        }
    }
    std::erase_if(segments, [](std::string_view seg) { return seg.empty(); });
    if (segments.empty()) return std::string("computers");
    if (segments.size() > 1) return std::nullopt;

    std::string name = percent_decode(segments.front());
    // A "/" decoded out of "%2F" would make the page's route a different one than the link names.
    if (!is_valid_utf8(name) || code_point_count(name) > 64 || has_control(name) || name.find('/') != std::string::npos)
        return std::nullopt;
    return "computers/" + name;
}

bool is_deep_link_argument(std::string_view arg) {
    return arg.size() > 8 && (arg.starts_with("zvremote:") || arg.starts_with("zvstream:"));
}

bool navigation_allowed(std::string_view text, std::string_view own_scheme,
                        const std::optional<std::string>& local_asset_host) {
    if (text == "about:blank") return true;
    auto url = parse_url(text);
    if (!url) return false;
    if (url->scheme == own_scheme) return true;
    if ((url->scheme == "http" || url->scheme == "https") && local_asset_host && url->host == *local_asset_host)
        return true;
    return false;
}

}  // namespace vidovo
