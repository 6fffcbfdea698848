// The JSON request client of the connect module, the local daemon host probe and the connect gate.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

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

// The instant of the last successful check, and the calls waiting for the check that went first
// while it was stale. The lock is held only to read or write them.
using CheckEnded = asio::experimental::concurrent_channel<void(boost::system::error_code, bool checked)>;
std::mutex memo_mutex;
std::optional<steady::time_point> last_connect_ok;
bool first_check_runs = false;
std::vector<std::shared_ptr<CheckEnded>> after_first_check;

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

namespace {

bool memo_fresh(const Timings& timings) {
    return last_connect_ok && std::chrono::duration_cast<std::chrono::seconds>(steady::now() - *last_connect_ok) <
                                  timings.connect.gate_memo;
}

// Held by the call whose check goes first while the memo is stale. However that call ends (its
// check's verdict, or the call dropped halfway), the calls that waited for it are let go.
class FirstCheck {
public:
    FirstCheck() = default;
    FirstCheck(const FirstCheck&) = delete;
    FirstCheck& operator=(const FirstCheck&) = delete;
    ~FirstCheck() { finish(false, std::nullopt, false); }

    // Stores what the check ended with (the instant of a success, or nothing) in the memo and lets
    // the waiting calls go; `checked` is false when the call was dropped before its check could
    // say anything of the daemon, so that the waiting calls go again instead of each checking.
    void end(std::optional<steady::time_point> ok, bool checked) { finish(true, ok, checked); }

private:
    void finish(bool store, std::optional<steady::time_point> ok, bool checked) {
        if (ended_) return;
        ended_ = true;
        std::vector<std::shared_ptr<CheckEnded>> waiting;
        {
            std::lock_guard lock(memo_mutex);
            if (store) last_connect_ok = ok;
            first_check_runs = false;
            waiting.swap(after_first_check);
        }
        for (auto& call : waiting) call->try_send(boost::system::error_code{}, checked);
    }

    bool ended_ = false;
};

}  // namespace

asio::awaitable<Status> ensure_connect_cached(const Timings& timings) {
    // A burst of calls that finds the memo stale (a fan-out over every computer) would otherwise
    // run a check each: the first goes alone and the others wait for its end. Its success spares
    // them the check; after its failure each runs its own, as every call that finds the memo
    // stale does. Only this computer's daemon and connect service are waited for, never the
    // computer a call is for.
    const auto executor = co_await asio::this_coro::executor;
    std::optional<FirstCheck> first;
    for (;;) {
        std::shared_ptr<CheckEnded> ended;
        {
            std::lock_guard lock(memo_mutex);
            if (memo_fresh(timings)) co_return success();
            if (!first_check_runs) {
                first_check_runs = true;
                first.emplace();
                break;
            }
            ended = std::make_shared<CheckEnded>(executor, 1);
            after_first_check.push_back(ended);
        }
        auto [ec, checked] = co_await ended->async_receive(use_tuple);
        if (ec) co_return make_error("cancelled", "request cancelled");
        // A first call dropped before its verdict decided nothing: the calls it held go again.
        if (!checked) continue;
        std::lock_guard lock(memo_mutex);
        if (memo_fresh(timings)) co_return success();
        break;
    }
    // Each call that finds the memo stale after the first check runs its own, and the last check
    // to end decides what is remembered: a failure forgets a success that another check has just
    // stored.
    const auto failure = co_await check_local_connect(timings, daemon_port, connect_port);
    const std::optional<steady::time_point> ok = failure ? std::nullopt : std::optional(steady::now());
    if (first) {
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        first->end(ok, state.cancelled() == asio::cancellation_type::none);
    } else {
        std::lock_guard lock(memo_mutex);
        last_connect_ok = ok;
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
