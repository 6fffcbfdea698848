// What the client takes as HTTP text: tokens, field values, the URLs it sends to, and an answer's
// head with the fields its parser would refuse left out.
#include <algorithm>

#include "base/text.hpp"
#include "net/http_detail.hpp"

namespace vidovo::http {

namespace {

bool is_tchar(char c) {
    return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Bytes that may not stand in a field value: controls other than tab, and DEL.
bool is_bad_value_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

bool is_field_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return is_bad_value_byte(static_cast<unsigned char>(c)); });
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar); }

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::variant<Url, std::string> parse_url(std::string_view text, std::string_view scheme) {
    if (text.size() < scheme.size() || !ascii_iequals(text.substr(0, scheme.size()), scheme))
        return "invalid URL: only " + std::string(scheme) + " URLs are sent";
    std::string_view rest = text.substr(scheme.size());
    const auto authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // The authority goes out as the Host field. The address parsers below stop at a NUL, so they
    // would take a host that goes on past one, with whatever it holds, for the address before it.
    if (!is_field_value(authority)) return std::string("invalid URL: the host holds a control character");

    std::string_view host, port_text;
    bool has_port = false, bracketed = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::string("invalid URL: unclosed IPv6 host");
        host = authority.substr(1, close - 1);
        bracketed = true;
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::string("invalid URL: bad host");
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }

    Url url;
    error_code ec;
    // The parsers below go by inet_pton: dotted quads without leading zeros, no zones.
    if (bracketed) {
        if (host.find('%') != std::string_view::npos) return std::string("invalid URL: bad host");
        url.address = asio::ip::make_address_v6(std::string(host), ec);
    } else {
        url.address = asio::ip::make_address_v4(std::string(host), ec);
    }
    if (ec) return std::string("invalid URL: the host is not an IP address");
    if (has_port) {
        auto port = parse_port(port_text);
        if (!port) return std::string("invalid URL: bad port");
        url.port = *port;
    }
    url.host_header = std::string(authority);

    // The target goes out as it stands; only bytes that would end or split the request line are refused.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return std::string("invalid URL: the path holds a blank or a control character");
    if (target.empty())
        url.target = "/";
    else if (target.front() == '?')
        url.target = "/" + std::string(target);
    else
        url.target = std::string(target);
    return url;
}

std::string without_bad_fields(std::string_view head) {
    std::string out;
    out.reserve(head.size());
    const auto line_end = [&](std::size_t from) { return head.find("\r\n", from); };
    std::size_t pos = line_end(0) + 2;  // the status line is the parser's to judge
    out.append(head.substr(0, pos));
    while (pos < head.size()) {
        std::size_t end = line_end(pos);
        if (end == pos) break;  // the blank line
        // A field runs on over following lines that begin with a blank (obsolete folding).
        while (end + 2 < head.size() && (head[end + 2] == ' ' || head[end + 2] == '\t')) end = line_end(end + 2);
        const std::string_view field = head.substr(pos, end - pos);
        bool bad = false;
        for (std::size_t i = 0; i < field.size(); ++i) {
            const auto c = static_cast<unsigned char>(field[i]);
            if (c == '\r' && i + 1 < field.size() && field[i + 1] == '\n') {
                ++i;  // a folded line break
                continue;
            }
            if (is_bad_value_byte(c)) bad = true;
        }
        if (!bad) out.append(head.substr(pos, end + 2 - pos));
        pos = end + 2;
    }
    out.append("\r\n");
    return out;
}

}  // namespace vidovo::http
