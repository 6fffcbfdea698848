// The account's computers as the connect service lists them, the dial route to their daemons, and
// the checks with which stream commands choose and wait for a computer's address.
#include "connect/connect.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "net/daemon_errors.hpp"
#include "targets/targets.hpp"

namespace vidovo {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view devices_path = "/v1/connect/devices";

Error bad_computer_id() { return Error{"bad_request", "that is not an account computer id"}; }

Error not_verified_address() {
    return Error{"forbidden",
                 "That is not the verified home-network address of that computer. Open ZV on this computer and try "
                 "again."};
}

std::string connect_url(std::uint16_t port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::optional<std::string> text_at(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The sentence that opens the detail of a failed gate, by its code.
std::string_view gate_sentence(std::string_view code) {
    if (code == "connect_off") return "This computer is not connected to your ZV account yet.";
    if (code == "zvd_down") return "ZV is not running on this computer.";
    if (code == "not_ours") return "The RO Vidovod port on this computer is not answered by ZV.";
    return "Could not read your ZV account.";
}

// GET /v1/connect/devices on the connect service; the error's message is the detail that
// direct_devices shows.
asio::awaitable<Result<ConnectDeviceList>> read_device_list(std::chrono::seconds timeout) {
    auto answer = co_await json_request("GET", connect_url(connect_port, devices_path), timeout);
    if (!answer) co_return Error{"error", answer.error().text()};
    if (answer->status != 200)
        co_return Error{"error", "ZV answered " + std::to_string(answer->status) + " when asked for your computers."};
    auto list = parse_device_list(answer->body);
    if (!list) co_return Error{"error", "ZV answered with a device list this app does not understand."};
    co_return std::move(*list);
}

ordered_json or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json device_json(const ConnectDevice& d) {
    return ordered_json{{"id", d.id},
                        {"name", d.name},
                        {"os", d.os},
                        {"policy_key", or_null(d.policy_key)},
                        {"lan_address", or_null(d.lan_address)},
                        {"lan_seen_s_ago", d.lan_seen_s_ago ? ordered_json(*d.lan_seen_s_ago) : ordered_json(nullptr)}};
}

ordered_json devices_answer(bool available, ordered_json reason, ordered_json detail, const ConnectDeviceList& list) {
    ordered_json devices = ordered_json::array();
    for (const auto& d : list.devices) devices.push_back(device_json(d));
    return ordered_json{
        {"available", available},           {"reason", std::move(reason)},          {"detail", std::move(detail)},
        {"self_id", or_null(list.self_id)}, {"self_name", or_null(list.self_name)}, {"devices", std::move(devices)}};
}

ordered_json devices_unavailable(std::string reason, std::string detail) {
    return devices_answer(false, std::move(reason), std::move(detail), ConnectDeviceList{});
}

// A word of an error answer: a non-empty text, else nothing.
std::optional<std::string> said(std::optional<std::string> word) {
    if (!word || word->empty()) return std::nullopt;
    return word;
}

Error dial_failure(unsigned status, const json& body) {
    auto words = http::daemon_words(body);
    const auto message = said(std::move(words.message));
    if (status == 503)
        return Error{"unreachable",
                     message.value_or("that computer did not answer through ZV (offline, asleep, or ZV is not running "
                                      "there)")};
    const auto code = said(std::move(words.error));
    return Error{code.value_or("http_" + std::to_string(status)),
                 message.value_or("zvd answered " + std::to_string(status))};
}

}  // namespace

std::optional<ConnectDevice> parse_connect_device(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto id = text_at(entry, "id");
    if (!id || !is_account_computer_id(*id)) return std::nullopt;
    ConnectDevice device;
    device.id = std::move(*id);
    auto name = text_at(entry, "name");
    // Ids are ASCII, so eight bytes are eight characters.
    device.name = name && !name->empty() ? std::move(*name) : device.id.substr(0, 8);
    device.os = text_at(entry, "os").value_or("");
    device.policy_key = text_at(entry, "policy_key");
    // is_private_ipv4 accepts only the canonical dotted form, so the text is already canonical.
    if (auto lan = text_at(entry, "lan_address"); lan && is_private_ipv4(*lan)) device.lan_address = std::move(*lan);
    if (auto seen = entry.find("lan_seen_s_ago"); seen != entry.end()) {
        // JSON reads a fraction or an exponent as a float and a negative number as signed.
        if (seen->is_number_unsigned())
            device.lan_seen_s_ago = seen->get<std::uint64_t>();
        else if (seen->is_number_integer() && seen->get<std::int64_t>() >= 0)
            device.lan_seen_s_ago = static_cast<std::uint64_t>(seen->get<std::int64_t>());
    }
    return device;
}

std::optional<ConnectDeviceList> parse_device_list(const json& body) {
    if (!body.is_object()) return std::nullopt;
    auto devices = body.find("devices");
    if (devices == body.end() || !devices->is_array()) return std::nullopt;
    ConnectDeviceList list;
    if (auto self = body.find("self"); self != body.end() && self->is_object()) {
        list.self_id = text_at(*self, "id");
        list.self_name = text_at(*self, "name");
    }
    for (const auto& entry : *devices)
        if (auto device = parse_connect_device(entry)) list.devices.push_back(std::move(*device));
    return list;
}

asio::awaitable<Result<ordered_json>> direct_devices(const Timings& timings) {
    // Every call probes again: the page asks when it wants the truth, and rarely.
    if (auto failure = co_await check_local_connect(timings, daemon_port, connect_port)) {
        // This computer's own failure speaks for itself: it is not a sign that ZV does not run.
        if (http::is_this_computers_failure(Error{"", "", failure->cause}))
            co_return devices_unavailable(failure->code, failure->message);
        co_return devices_unavailable(failure->code,
                                      std::string(gate_sentence(failure->code)) + " " + failure->message);
    }
    auto list = co_await read_device_list(5s);
    if (!list) co_return devices_unavailable("error", list.error().message);
    co_return devices_answer(true, nullptr, nullptr, *list);
}

asio::awaitable<ConnectLookup> find_connect_device(std::string_view id_view) {
    const std::string id(id_view);
    if (!is_account_computer_id(id)) co_return ConnectLookup{};
    auto list = co_await read_device_list(4s);
    if (!list) co_return ConnectLookup{};
    ConnectLookup lookup{list->self_id, std::nullopt};
    auto it =
        std::find_if(list->devices.begin(), list->devices.end(), [&](const ConnectDevice& d) { return d.id == id; });
    if (it != list->devices.end()) lookup.name = it->name;
    co_return lookup;
}

asio::awaitable<Result<json>> dial_request(const Timings& timings, std::uint16_t port, std::string_view id_view,
                                           std::string method, std::string path, std::optional<json> body,
                                           std::chrono::seconds timeout, http::AnswerLimits limits) {
    const std::string id(id_view);
    if (!is_account_computer_id(id)) co_return bad_computer_id();
    if (auto refused = check_daemon_path(path)) co_return *refused;
    if (auto gate = co_await ensure_connect_cached(timings); !gate) co_return gate.error();
    auto answer = co_await json_request(std::move(method), connect_url(port, std::string(dial_route) + id + path),
                                        timeout, std::move(body), limits);
    if (!answer) co_return answer.error();
    if (answer->status < 400) co_return std::move(answer->body);
    co_return dial_failure(answer->status, answer->body);
}

asio::awaitable<Status> verify_lan_address(const Timings& timings, std::string_view id_view,
                                           std::string_view address_view) {
    const std::string id(id_view), address(address_view);
    if (!is_account_computer_id(id) || !is_private_ipv4(address)) co_return not_verified_address();
    // Directly, not through the 15 s memo: this decides whether a stream may go to a home address.
    if (auto failure = co_await check_local_connect(timings, daemon_port, connect_port))
        co_return Error{"unreachable", failure->message};
    auto list = co_await read_device_list(4s);
    if (!list) co_return not_verified_address();
    const bool listed = std::any_of(list->devices.begin(), list->devices.end(), [&](const ConnectDevice& d) {
        return d.id == id && d.lan_address && *d.lan_address == address;
    });
    if (!listed) co_return not_verified_address();
    co_return success();
}

asio::awaitable<Status> resolve_stream_host(const Timings& timings, std::string_view host_view,
                                            std::optional<std::string> connect_id) {
    const std::string host(host_view);
    if (is_tailnet_address(host)) co_return success();
    if (connect_id && !connect_id->empty()) co_return co_await verify_lan_address(timings, *connect_id, host);
    co_return Error{"bad_request", host + " is not a tailnet address"};
}

asio::awaitable<void> wait_for_device_port(const Timings& timings, std::string_view id_view, std::string_view host_view,
                                           std::uint16_t port, std::chrono::milliseconds limit) {
    const std::string id(id_view), host(host_view);
    // The request through the dial route wakes the computer's path; without an answer there is
    // nothing worth waiting for.
    auto info = co_await dial_request(timings, connect_port, id, "GET", "/v1/info", std::nullopt, 10s);
    if (!info) co_return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Callers hand over an address they have checked; a name would need a lookup we do not make.
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) co_return;
    const asio::ip::tcp::endpoint to(address, port);
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // The wait for a turn ends at the deadline: the last attempt may still connect for its whole
        // time past it, but never first wait its turn past it as well.
        if (co_await accepts_tcp(to, timings.connect.device_port_attempt, deadline) == http::Client::Reach::accepted)
            co_return;
        if (std::chrono::steady_clock::now() >= deadline) co_return;
        asio::steady_timer pause(executor, timings.connect.device_port_pause);
        co_await pause.async_wait(use_tuple);
    }
}

}  // namespace vidovo
