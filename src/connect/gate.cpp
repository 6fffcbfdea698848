// The JSON request client of the connect module, the local daemon host probe and the connect gate.
#include <algorithm>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "connect/connect.hpp"
#include "net/daemon_errors.hpp"
#include "net/http.hpp"
#include "programs/tailscale.hpp"
#include "targets/targets.hpp"

namespace vidovo {

namespace asio = boost::asio;
using nlohmann::json;
using steady = std::chrono::steady_clock;

// ----- json_request -----------------------------------------------------------------------------

namespace {

// Built on first use; a function-local static lets exactly one caller build it while the others wait.
const http::Client& json_client() {
    static const http::Client client(daemon_client_settings(std::chrono::seconds(2), std::chrono::seconds(90)));
    return client;
}

}  // namespace

asio::awaitable<Result<JsonAnswer>> json_request(std::string method, std::string url, std::chrono::seconds timeout,
                                                 std::optional<json> body, http::AnswerLimits limits) {
    auto request = http::build_request(std::move(method), std::move(url));
    request.timeout = timeout;
    request.body_limit = limits.bytes;
    if (body) http::set_json_body(request, *body);
    auto sent = co_await json_client().send(std::move(request));
    if (const auto* failure = std::get_if<http::Failure>(&sent))
        co_return http::failure_error(*failure, http::Asked::this_computer);
    auto& answer = std::get<http::Response>(sent);
    JsonAnswer out;
    out.status = static_cast<std::uint16_t>(answer.status);
    auto value = http::read_json_answer(answer.body, limits.values);
    if (const auto* failure = std::get_if<http::Failure>(&value))
        co_return http::failure_error(*failure, http::Asked::this_computer);
    if (auto& parsed = std::get<std::optional<json>>(value)) out.body = std::move(*parsed);
    co_return out;
}

// ----- the local daemon host probe --------------------------------------------------------------

asio::awaitable<http::Client::Reach> accepts_tcp(const asio::ip::tcp::endpoint& to, std::chrono::milliseconds limit,
                                                 std::optional<steady::time_point> turn_by) {
    co_return co_await json_client().accepts(to, limit, turn_by);
}

asio::awaitable<void> probe_daemon_host(const Timings& timings, std::uint16_t port) {
    if (port != daemon_port) co_return;
    const asio::ip::tcp::endpoint daemon{asio::ip::address_v4::loopback(), port};
    const auto reach = co_await accepts_tcp(daemon, timings.connect.probe_connect);
    // Not tried (this computer had no turn or no descriptor to spare): nothing learnt of the daemon.
    if (reach == http::Client::Reach::not_tried) co_return;
    if (reach == http::Client::Reach::accepted) {
        set_daemon_host_override(std::nullopt);
        co_return;
    }
    // An override once found stays until the loopback answers again: Tailscale is not asked twice.
    if (daemon_host_override()) co_return;
    auto status = co_await read_tailscale_status(find_tailscale_binary(), timings.tailscale);
    if (!status) co_return;
    const auto& devices = status->devices;
    const auto self = std::find_if(devices.begin(), devices.end(), [](const TailscalePeer& d) { return d.is_self; });
    if (self == devices.end() || !self->ip || !is_tailnet_address(*self->ip)) co_return;
    set_daemon_host_override(*self->ip);
}

// ----- the connect gate -------------------------------------------------------------------------

namespace {

// The instant of the last successful check; the lock is held only to read or write it.
std::mutex memo_mutex;
std::optional<steady::time_point> last_connect_ok;

bool is_up(const json& answer) {
    if (!answer.is_object()) return false;
    const auto state = answer.find("state");
    return state != answer.end() && state->is_string() && *state == "up";
}

const std::string* non_empty_text(const json& answer, const char* key) {
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The Error whose text is `text` ("<kind>: <message>"), for a text passed on unchanged.
Error error_from_text(const std::string& text, Cause cause) {
    const auto colon = text.find(": ");
    if (colon == std::string::npos) return make_error("", text, cause);
    return make_error(text.substr(0, colon), text.substr(colon + 2), cause);
}

}  // namespace

asio::awaitable<std::optional<GateFailure>> check_local_connect(const Timings& timings, std::uint16_t daemon,
                                                                std::uint16_t connect) {
    const std::chrono::seconds limit = timings.connect.gate_request;
    co_await probe_daemon_host(timings, daemon);

    auto local = co_await json_request("GET", local_base_url(daemon) + "/v1/connect", limit);
    if (!local) co_return GateFailure{"zvd_down", local.error().text(), local.error().cause};
    if (local->status != 200)
        co_return GateFailure{"connect_off", "ZV on this computer answered " + std::to_string(local->status) +
                                                 " to its RO Vidovod status."};

    // The connect service is asked on the loopback address whatever the override says.
    auto service =
        co_await json_request("GET", "http://127.0.0.1:" + std::to_string(connect) + "/v1/connect/status", limit);
    // A failure of this computer's own (no descriptor free, no turn in time) says nothing of the service.
    if (!service && http::is_this_computers_failure(service.error()))
        co_return GateFailure{"zvd_down", service.error().text(), service.error().cause};
    if (!service)
        co_return GateFailure{"connect_off",
                              "RO Vidovod is not running on this computer, so its other computers cannot be reached."};
    if (service->status != 200)
        co_return GateFailure{"connect_off",
                              "RO Vidovod on this computer answered " + std::to_string(service->status) + "."};

    const json& a = local->body;
    const json& s = service->body;
    if (is_up(a) && is_up(s)) {
        const std::string* ours = non_empty_text(a, "device_id");
        const std::string* theirs = non_empty_text(s, "device_id");
        if (ours && theirs && *ours == *theirs) co_return std::nullopt;
        co_return GateFailure{"not_ours",
                              "Something other than ZV answers on the RO Vidovod port of this computer, so RI Vidovo "
                              "did not use it."};
    }
    std::string detail = "this computer is not connected to an ZV account yet";
    if (a.is_object())
        if (const auto it = a.find("detail"); it != a.end() && it->is_string()) detail = it->get<std::string>();
    co_return GateFailure{"connect_off", "RO Vidovod is not up on this computer: " + detail};
}

asio::awaitable<Status> ensure_connect_cached(const Timings& timings) {
    {
        std::lock_guard lock(memo_mutex);
        if (last_connect_ok && std::chrono::duration_cast<std::chrono::seconds>(steady::now() - *last_connect_ok) <
                                   timings.connect.gate_memo)
            co_return success();
    }
    // Each call that finds the memo stale runs its own check at once, whatever others are doing:
    // none waits for another's check, so a daemon that hangs holds each call for one check only.
    // The last check to end decides what is remembered: a failure forgets a success that another
    // check has just stored.
    const auto failure = co_await check_local_connect(timings, daemon_port, connect_port);
    {
        std::lock_guard lock(memo_mutex);
        if (failure)
            last_connect_ok.reset();
        else
            last_connect_ok = steady::now();
    }
    if (!failure) co_return success();
    if (failure->code == "zvd_down") co_return error_from_text(failure->message, failure->cause);
    co_return make_error("unreachable", failure->message);
}

asio::awaitable<Result<std::string>> open_daemon_target(const Timings& timings, DaemonTarget target) {
    if (target.kind == DaemonTarget::Kind::connect) {
        if (auto gate = co_await ensure_connect_cached(timings); !gate) co_return std::move(gate).error();
    }
    co_return daemon_base_url(target);
}

void age_connect_memo(steady::duration by) {
    std::lock_guard lock(memo_mutex);
    if (last_connect_ok) *last_connect_ok -= by;
}

}  // namespace vidovo
