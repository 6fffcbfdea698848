#include "programs/tailscale.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "base/flags.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "net/http.hpp"
#include "programs/child.hpp"

namespace vidovo {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const std::vector<fs::path>& tailscale_fixed_places() {
    static const std::vector<fs::path> places = {"/usr/local/bin/tailscale", "/usr/bin/tailscale"};
    return places;
}

namespace {

constexpr std::string_view download_page = "https://tailscale.com/download";

bool is_runnable_file(const fs::path& candidate) {
    std::error_code ec;
    return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

// The key's text, or "" when it is missing or holds something else.
std::string text_of(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool non_empty_text(const json& object, const char* key) { return !text_of(object, key).empty(); }

// Four decimal numbers of 0 to 255 without leading zeros, as inet_pton reads them.
bool is_dotted_quad(const std::string& text) {
    if (text.size() > 15 || text.find('\0') != std::string::npos) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(text.c_str(), ec);
    return !ec;
}

std::optional<std::string> first_ipv4(const json& device) {
    if (!device.is_object()) return std::nullopt;
    auto ips = device.find("TailscaleIPs");
    if (ips == device.end() || !ips->is_array()) return std::nullopt;
    for (const auto& ip : *ips)
        if (ip.is_string() && is_dotted_quad(ip.get<std::string>())) return ip.get<std::string>();
    return std::nullopt;
}

std::string short_name(const json& device) {
    const std::string dns = text_of(device, "DNSName");
    std::string name = dns.substr(0, dns.find('.'));
    return name.empty() ? text_of(device, "HostName") : name;
}

std::string os_family(const json& device) {
    std::string os = text_of(device, "OS");
    std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    if (os == "macos" || os == "darwin" || os == "ios") return "macos";
    if (os == "windows") return "windows";
    return "linux";
}

// A "UserID" as a signed 64-bit number; 0 for anything that is not a whole number in range.
std::int64_t user_id(const json& device) {
    if (!device.is_object()) return 0;
    auto it = device.find("UserID");
    if (it == device.end()) return 0;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

// The fields that this computer and its peers read alike.
TailscalePeer device_entry(const json& device) {
    TailscalePeer peer;
    peer.name = short_name(device);
    peer.host_name = text_of(device, "HostName");
    peer.ip = first_ipv4(device);
    peer.os = os_family(device);
    return peer;
}

TailscalePeer self_entry(const json& self) {
    TailscalePeer peer = device_entry(self);
    peer.online = true;
    peer.connection = "local";
    peer.is_self = true;
    return peer;
}

TailscalePeer peer_entry(const json& member) {
    TailscalePeer peer = device_entry(member);
    peer.online = member_is_true(member, "Online");
    if (!peer.online)
        peer.connection = "offline";
    else if (non_empty_text(member, "CurAddr"))
        peer.connection = "direct";
    else if (non_empty_text(member, "PeerRelay"))
        peer.connection = "peer-relay";
    else if (non_empty_text(member, "Relay"))
        peer.connection = "relay";
    else
        peer.connection = "unknown";
    std::string last_seen = text_of(member, "LastSeen");
    // Tailscale writes Go's zero time for a peer it has never seen.
    if (!last_seen.empty() && !last_seen.starts_with("0001")) peer.last_seen = std::move(last_seen);
    return peer;
}

bool tagged(const json& member) {
    if (!member.is_object()) return false;
    auto tags = member.find("Tags");
    return tags != member.end() && tags->is_array() && !tags->empty();
}

// The user's own peers (tagged devices and other users' devices left out), sorted by lower-cased
// name; peers of equal names keep the order of their keys.
std::vector<TailscalePeer> own_peers(const json& answer, std::int64_t owner) {
    std::vector<std::pair<std::string, TailscalePeer>> keyed;
    auto peers = answer.find("Peer");
    if (peers == answer.end() || !peers->is_object()) return {};
    // nlohmann::json keeps object members in byte order of their keys.
    for (const auto& member : *peers) {
        if (tagged(member)) continue;
        if (owner != 0 && user_id(member) != owner) continue;
        TailscalePeer peer = peer_entry(member);
        keyed.emplace_back(unicode_lower(peer.name), std::move(peer));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TailscalePeer> out;
    out.reserve(keyed.size());
    for (auto& [_, peer] : keyed) out.push_back(std::move(peer));
    return out;
}

TailscaleStatus status_from(const json& answer, const std::string& binary) {
    TailscaleStatus status;
    status.backend_state = text_of(answer, "BackendState");
    status.binary = path_text(binary);
    if (!answer.is_object()) return status;
    std::int64_t owner = 0;
    auto self = answer.find("Self");
    if (self != answer.end() && self->is_object()) {
        status.devices.push_back(self_entry(*self));
        owner = user_id(*self);
    }
    for (auto& peer : own_peers(answer, owner)) status.devices.push_back(std::move(peer));
    return status;
}

ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// run_child says "could not start <program>: <why>"; our text names the program itself.
std::string system_reason(const Error& error, const std::string& binary) {
    const std::string prefix = "could not start " + path_text(binary) + ": ";
    return error.message.starts_with(prefix) ? error.message.substr(prefix.size()) : error.message;
}

}  // namespace

std::optional<std::string> find_tailscale_binary(const std::vector<fs::path>& fixed, const char* path_env) {
    for (const auto& place : fixed)
        if (is_runnable_file(place)) return place.string();
    if (auto found = find_in_path_among("tailscale", path_env)) return found->string();
    return std::nullopt;
}

boost::asio::awaitable<Result<TailscaleStatus>> read_tailscale_status(std::optional<std::string> binary,
                                                                      TailscaleTimings timings) {
    if (!binary)
        co_return Error{"tailscale_missing",
                        "Tailscale is not installed. Install it from " + std::string(download_page) + " and sign in."};
    // Named before the co_await (see base/await.hpp).
    std::vector<std::string> args = {"status", "--json"};
    auto ran = co_await run_child(*binary, std::move(args), timings.status_limit);
    if (!ran) {
        if (ran.error().kind == "timeout")
            co_return Error{"tailscale_timeout", "`tailscale status` did not answer in time."};
        co_return Error{"tailscale_error",
                        "could not run " + path_text(*binary) + ": " + system_reason(ran.error(), *binary)};
    }
    // The exit status says nothing reliable: the tool prints a full answer with a non-zero status
    // in some states, so only the output decides.
    auto answer = http::parse_json_body(ran->out);
    if (!answer) co_return Error{"tailscale_error", std::string(trim_space(lossy_utf8(ran->err)))};
    TailscaleStatus status = status_from(*answer, *binary);
    if (!status.backend_state.empty() && status.backend_state != "Running")
        co_return Error{"tailscale_stopped", "Tailscale is " + status.backend_state + ". Open Tailscale and sign in."};
    co_return status;
}

ordered_json tailscale_status_json(const TailscaleStatus& status) {
    ordered_json devices = ordered_json::array();
    for (const auto& d : status.devices)
        devices.push_back(ordered_json{{"name", d.name},
                                       {"host_name", d.host_name},
                                       {"ip", optional_text(d.ip)},
                                       {"os", d.os},
                                       {"online", d.online},
                                       {"connection", d.connection},
                                       {"is_self", d.is_self},
                                       {"last_seen", optional_text(d.last_seen)}});
    return ordered_json{
        {"backend_state", status.backend_state}, {"binary", status.binary}, {"devices", std::move(devices)}};
}

boost::asio::awaitable<Result<ordered_json>> tailscale_status(TailscaleTimings timings) {
    auto status = co_await read_tailscale_status(find_tailscale_binary(), timings);
    if (!status) co_return status.error();
    co_return tailscale_status_json(*status);
}

}  // namespace vidovo
