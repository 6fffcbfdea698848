// The URL rules of the application: which deep links open which route, and where the web view may
// navigate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vidovo {

// The parts of a URL that the rules look at, parsed the way browsers parse URLs (WHATWG): the
// scheme lower-cased, tabs and line breaks dropped, surrounding blanks and controls trimmed.
struct UrlParts {
    std::string scheme;
    std::optional<std::string> host;  // absent for URLs without "//" authority
    std::string path;                 // as written (not decoded), without query and fragment
    bool operator==(const UrlParts&) const = default;
};

// Nothing when `text` is not a URL.
std::optional<UrlParts> parse_url(std::string_view text);

// The route a deep link opens ("computers" or "computers/<name>", the name decoded once), or
// nothing when the link does not qualify: scheme zvremote or zvstream, host exactly "computers",
// at most one non-empty path segment holding 1 to 64 characters of valid UTF-8 and no control
// characters.
std::optional<std::string> deep_link_route(std::string_view url);

// True for an argument of a launch that is handed to the deep-link handler: longer than 8 bytes
// and starting with "zvremote:" or "zvstream:" (case matters).
bool is_deep_link_argument(std::string_view arg);

// The navigation rule: our own scheme, exactly "about:blank", or http/https to the shell's local
// asset host when it has one (this shell serves over its own scheme only, so it has none).
bool navigation_allowed(std::string_view url, std::string_view own_scheme,
                        const std::optional<std::string>& local_asset_host);

}  // namespace vidovo
