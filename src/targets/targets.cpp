#include "targets/targets.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <arpa/inet.h>

#include "base/text.hpp"

namespace vidovo {

namespace {

// The target that names this computer's daemon, byte for byte.
constexpr std::string_view local_target = "local";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Four decimal numbers of 0 to 255 separated by dots, none written with a leading zero.
std::optional<std::array<unsigned, 4>> parse_dotted_quad(std::string_view text) {
    std::array<unsigned, 4> parts{};
    std::size_t i = 0;
    for (std::size_t p = 0; p < 4; ++p) {
        if (p > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && is_ascii_digit(text[i]) && i - start < 3)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t length = i - start;
        if (length == 0 || (length > 1 && text[start] == '0') || value > 255) return std::nullopt;
        parts[p] = value;
    }
    if (i != text.size()) return std::nullopt;
    return parts;
}

// The standard text form of IPv6 (glibc's inet_pton: hex groups, "::", an optional dotted IPv4
// tail); brackets, zones and ports are not part of it.
std::optional<std::array<unsigned char, 16>> parse_ipv6(std::string_view text) {
    if (text.empty() || text.size() > 45) return std::nullopt;
    for (char c : text)
        if (!(is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') || c == ':' || c == '.'))
            return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// Lower case and the longest run of zero groups shortened to "::" (RFC 5952, which glibc follows).
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    return out;
}

Error not_an_ip_address(std::string_view text) {
    return make_error("bad_request", "'" + std::string(text) + "' is not an IP address");
}

Error invalid_path(std::string_view path) {
    return make_error("bad_request", "invalid daemon path '" + std::string(path) + "'");
}

std::mutex override_mutex;
std::optional<std::string> override_host;

}  // namespace

std::optional<std::string> daemon_host_override() {
    std::lock_guard lock(override_mutex);
    return override_host;
}

void set_daemon_host_override(std::optional<std::string> host) {
    std::lock_guard lock(override_mutex);
    override_host = std::move(host);
}

std::string local_base_url(std::uint16_t port) {
    const auto host = daemon_host_override();
    return "http://" + host.value_or("127.0.0.1") + ":" + std::to_string(port);
}

bool is_safe_id(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_account_computer_id(std::string_view id) { return !id.empty() && id.size() <= 64 && is_safe_id(id); }

bool has_non_token_char(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return !(is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'); });
}

bool is_private_ipv4(std::string_view text) {
    const auto quad = parse_dotted_quad(text);
    if (!quad) return false;
    const unsigned a = (*quad)[0], b = (*quad)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

Result<TailnetAddress> is_tailnet_address(std::string_view text) {
    if (const auto quad = parse_dotted_quad(text)) {
        const auto [a, b, c, d] = *quad;
        if (a == 100 && b >= 64 && b <= 127)
            return TailnetAddress{
                std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d), false};
    } else if (const auto v6 = parse_ipv6(text)) {
        const auto& x = *v6;
        if (x[0] == 0xfd && x[1] == 0x7a && x[2] == 0x11 && x[3] == 0x5c && x[4] == 0xa1 && x[5] == 0xe0)
            return TailnetAddress{ipv6_text(x), true};
    } else {
        return not_an_ip_address(text);
    }
    return make_error("bad_request", std::string(text) + " is not a tailnet address");
}

Result<DaemonTarget> parse_daemon_target(std::string_view text) {
    if (text == local_target) return DaemonTarget{};
    if (text.starts_with(connect_prefix)) {
        const auto id = text.substr(connect_prefix.size());
        if (!is_account_computer_id(id)) return make_error("bad_request", "that is not an account computer id");
        return DaemonTarget{DaemonTarget::Kind::connect, std::string(id), {}};
    }
    auto address = is_tailnet_address(text);
    if (!address) return address.error();
    return DaemonTarget{DaemonTarget::Kind::address, {}, std::move(address).value()};
}

http::ClientSettings daemon_client_settings(std::chrono::milliseconds connect_timeout,
                                            std::chrono::milliseconds idle_timeout) {
    http::ClientSettings settings;
    settings.connect_timeout = connect_timeout;
    settings.idle_timeout = idle_timeout;
    settings.relay_route = std::string(dial_route);
    // This computer's daemon where it answers only on its tailnet address.
    settings.is_this_computer = [](std::string_view address) { return daemon_host_override() == address; };
    return settings;
}

std::string daemon_base_url(const DaemonTarget& target) {
    switch (target.kind) {
        case DaemonTarget::Kind::local:
            return local_base_url(daemon_port);
        case DaemonTarget::Kind::connect:
            return "http://127.0.0.1:" + std::to_string(connect_port) + std::string(dial_route) + target.connect_id;
        case DaemonTarget::Kind::address:
            break;
    }
    const auto& address = target.address;
    const std::string host = address.v6 ? "[" + address.text + "]" : address.text;
    return "http://" + host + ":" + std::to_string(daemon_port);
}

Result<TailnetAddress> tailnet_address_of(const DaemonTarget& target) {
    switch (target.kind) {
        case DaemonTarget::Kind::local:
            return not_an_ip_address(local_target);
        case DaemonTarget::Kind::connect:
            return not_an_ip_address(std::string(connect_prefix) + target.connect_id);
        case DaemonTarget::Kind::address:
            break;
    }
    return target.address;
}

std::optional<Error> check_daemon_path(std::string_view path) {
    if (!path.starts_with("/v1/")) return invalid_path(path);
    for (std::string_view refused : {"://", "..", "\n", "\\"})
        if (path.find(refused) != std::string_view::npos) return invalid_path(path);
    // The path goes out byte for byte, so a blank or a control byte could only break the request line.
    for (char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return invalid_path(path);
    const std::string lower = ascii_lower(path);
    if (lower.find("%2e") != std::string::npos || lower.find("%00") != std::string::npos) return invalid_path(path);

    // The part before the query is what a daemon routes on, and it must mean exactly what it says:
    // no fragment, no escapes, no path parameters (a server that drops them would obey
    // "/v1/kill;x" as "/v1/kill" while the route rules saw another route), and no segment that a
    // server or proxy could fold away ("", ".", "..").
    const std::string_view route = path.substr(0, path.find('?'));
    if (route.find_first_of("#%;") != std::string_view::npos) return invalid_path(path);
    for (std::size_t start = 1; start <= route.size();) {
        const auto end = std::min(route.find('/', start), route.size());
        const auto segment = route.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return invalid_path(path);
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace vidovo
