#include "shell/detail/glob.hpp"

#include <vector>

namespace shell::detail {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Dynamic programming over (pattern position, text position): linear in the product of the
    // lengths, so a hostile pattern or URL cannot make it backtrack exponentially.
    const std::size_t n = text.size();
    std::vector<char> row(n + 1, 0), next(n + 1, 0);
    row[n] = 1;  // row for the pattern's end: only the empty rest of text matches
    // Walk the pattern backwards, building the row for position p from the row for p + token.
    std::size_t p = pattern.size();
    while (p > 0) {
        std::size_t start = p - 1;
        bool star = pattern[start] == '*';
        bool double_star = false;
        if (star && start > 0 && pattern[start - 1] == '*') {
            --start;
            double_star = true;
        }
        if (double_star) {
            next[n] = row[n];
            for (std::size_t t = n; t-- > 0;) next[t] = row[t] || next[t + 1];
        } else if (star) {
            next[n] = row[n];
            for (std::size_t t = n; t-- > 0;) next[t] = row[t] || (text[t] != '/' && next[t + 1]);
        } else {
            next[n] = 0;
            for (std::size_t t = n; t-- > 0;) next[t] = text[t] == pattern[start] && row[t + 1];
        }
        row.swap(next);
        p = start;
    }
    return row[0] != 0;
}

namespace {

bool any_entry_matches(const nlohmann::json& list, std::string_view url) {
    if (!list.is_array()) return false;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        auto it = entry.find("url");
        if (it != entry.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), url)) return true;
    }
    return false;
}

}  // namespace

bool scope_allows_url(const nlohmann::json& scope, std::string_view url) {
    if (!scope.is_object()) return false;
    auto allow = scope.find("allow");
    if (allow == scope.end() || !any_entry_matches(*allow, url)) return false;
    auto deny = scope.find("deny");
    return deny == scope.end() || !any_entry_matches(*deny, url);
}

}  // namespace shell::detail
