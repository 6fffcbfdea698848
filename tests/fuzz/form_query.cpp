// The query of a request to a daemon, made from remote paths and names that came from the page or
// another computer. Fed as key/value lines; a form decoder of its own must get every pair back,
// and nothing in the query may end it or start another part of the URL.
#include <utility>
#include <vector>

#include "fuzz.hpp"
#include "xfer/engine.hpp"

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            FUZZ_REQUIRE(i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0);
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lines, with a backslash before "n" or another backslash standing for a newline or a backslash,
    // so that a key or value may hold any byte.
    std::vector<std::string> lines(1);
    const auto input = fuzz::bytes(data, size);
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\n') {
            lines.emplace_back();
        } else if (input[i] == '\\' && i + 1 < input.size() && (input[i + 1] == 'n' || input[i + 1] == '\\')) {
            lines.back() += input[++i] == 'n' ? '\n' : '\\';
        } else {
            lines.back() += input[i];
        }
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) pairs.emplace_back(lines[i], lines[i + 1]);

    const std::string query = vidovo::xfer::form_query(pairs);
    if (pairs.empty()) {
        FUZZ_REQUIRE(query.empty());
        return 0;
    }
    FUZZ_REQUIRE(query.starts_with('?'));
    for (const char c : query.substr(1))
        FUZZ_REQUIRE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("*-._%+=&").find(c) != std::string_view::npos);

    std::vector<std::pair<std::string, std::string>> decoded;
    std::string_view rest = std::string_view(query).substr(1);
    while (true) {
        const auto end = rest.find('&');
        const auto pair = rest.substr(0, end);
        const auto equals = pair.find('=');
        FUZZ_REQUIRE(equals != std::string_view::npos);
        decoded.emplace_back(form_decode(pair.substr(0, equals)), form_decode(pair.substr(equals + 1)));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    FUZZ_REQUIRE(decoded == pairs);
    return 0;
}
