#include "pairing/pairing.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/channel.hpp"
#include "base/flags.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "connect/connect.hpp"
#include "net/daemon_errors.hpp"
#include "pairing/attempts.hpp"
#include "pairing/viewer_runs.hpp"
#include "programs/child.hpp"
#include "programs/zv_locator.hpp"
#include "stream/names.hpp"
#include "stream/viewer.hpp"
#include "targets/targets.hpp"

namespace vidovo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t message_cap = 400;
constexpr std::uint16_t stream_port = 47989;

PairResult cancelled_result() { return failure_result("cancelled", "Cancelled."); }

// A failure that is this computer's own (an answer longer than it reads, a request it never sent)
// keeps its words under a code of its own: the page words "unreachable" as the other computer's.
PairResult mapped(const Error& error) {
    if (http::is_this_computers_failure(error)) return failure_result("failed", error.message);
    return pair_error_result(error.text());
}

// A step that asks the other computer and failed: it was not reached, unless the failure was this
// computer's own.
PairResult not_reached(const Error& error) {
    if (http::is_this_computers_failure(error)) return mapped(error);
    return failure_result("unreachable", "ZV could not reach that computer. Check that it is on and running ZV.");
}

PairResult no_name_result() {
    return failure_result("failed", "The stream viewer did not report this computer's name.");
}

std::optional<std::string> text_at(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> flag_at(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// This computer's name as the viewer reports it, ready for the other side; none when it reported
// none worth sending.
std::optional<std::string> reported_name(const json& identity) {
    auto name = text_at(identity, "name");
    if (!name || name->empty()) return std::nullopt;
    return name;
}

// Takes the attempt out of PAIRING_ATTEMPTS however its task ends (a result, an error or being
// dropped), and only the attempt's own entry.
class AttemptGuard {
public:
    explicit AttemptGuard(std::string key) : key_(std::move(key)) {}
    ~AttemptGuard() {
        if (token_) unregister_attempt(key_, *token_);
    }
    AttemptGuard(const AttemptGuard&) = delete;
    AttemptGuard& operator=(const AttemptGuard&) = delete;
    void hold(SignalSender sender) { token_ = register_attempt(key_, std::move(sender)); }

private:
    std::string key_;
    std::optional<std::uint64_t> token_;
};

// Runs `work` under `key` until it ends or the attempt is cancelled; a cancelled attempt drops the
// work at once, which kills its children and abandons its requests.
asio::awaitable<PairResult> cancellable(std::string key, asio::awaitable<PairResult> work) {
    auto [sender, receiver] = signal_pair();
    AttemptGuard guard(std::move(key));
    guard.hold(std::move(sender));
    auto executor = co_await asio::this_coro::executor;
    auto outcome = co_await (std::move(work) || receiver.recv());
    if (outcome.index() == 1) co_return cancelled_result();
    co_return std::move(std::get<0>(outcome));
}

struct DirectJob {
    const Timings& timings;
    std::string ip;
    std::string connect_id;
    fs::path viewer;
    std::string folder;
    bool force = false;
};

template <class T>
asio::awaitable<std::optional<T>> maybe(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

using PairRun = std::optional<Result<ViewerReply>>;
using PairPost = std::optional<Result<json>>;

// When one side of the PIN hand-over ends, whether the other is still worth waiting for: a failed
// side drops the other.
struct DropOtherOnFailure {
    asio::cancellation_type_t operator()(const std::exception_ptr& error, const PairRun& run) const {
        const bool ok = !error && run && run->ok() && run->value().code == 0;
        return ok ? asio::cancellation_type::none : asio::cancellation_type::terminal;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr& error, const PairPost& post) const {
        const bool ok = !error && post && post->ok();
        return ok ? asio::cancellation_type::none : asio::cancellation_type::terminal;
    }
};

// The viewer's side judged: nothing when it paired.
std::optional<PairResult> judge_run(const std::exception_ptr& error, const PairRun& run) {
    if (error || !run) return failure_result("failed", "the stream viewer stopped unexpectedly");
    if (!run->ok()) return mapped(run->error());
    if (run->value().code == 0) return std::nullopt;
    return viewer_pair_failure(run->value().object, run->value().code);
}

std::optional<PairResult> judge_post(const std::exception_ptr& error, const PairPost& post) {
    if (error || !post) return failure_result("failed", "the request to that computer stopped unexpectedly");
    if (!post->ok()) return mapped(post->error());
    return std::nullopt;
}

asio::awaitable<PairResult> direct_pairing(DirectJob job) {
    const Timings& t = job.timings;
    const auto& id = job.connect_id;
    if (auto verified = co_await verify_lan_address(t, id, job.ip); !verified) co_return mapped(verified.error());
    if (auto info = co_await dial_request(t, connect_port, id, "GET", "/v1/info", std::nullopt, 10s); !info)
        co_return not_reached(info.error());
    auto status = co_await dial_request(t, connect_port, id, "GET", "/v1/stream/status", std::nullopt, 8s);
    if (!status) co_return not_reached(status.error());
    // The PIN goes only to a stream service that listens on exactly the address we checked.
    const bool on_this_address =
        status->is_object() && text_at(*status, "bind_mode") == "direct" && text_at(*status, "bind_address") == job.ip;
    if (!on_this_address)
        co_return failure_result(
            "failed", "That computer's screen sharing is not on its home-network address, so nothing was sent.");
    co_await wait_for_device_port(t, id, job.ip, stream_port, t.pairing.port_wait);

    // Named before the co_await (see base/await.hpp).
    std::vector<std::string> identity_args{"identity", "--config-dir", job.folder};
    auto identity = co_await run_viewer(job.viewer, std::move(identity_args), t.pairing.identity_create);
    if (!identity) co_return mapped(identity.error());
    if (identity->code != 0)
        co_return failure_result("failed", "Cannot prepare this computer's stream identity: " +
                                               text_at(identity->object, "message").value_or("unknown error"));
    const auto reported = reported_name(identity->object);
    if (!reported) co_return no_name_result();
    const std::string name = as_argument_value(*reported);
    if (name.empty()) co_return no_name_result();
    const bool with_attempt_id = member_is_true(identity->object, "pair_attempt_id");

    const std::vector<std::string> status_args{"status", "--host", job.ip, "--config-dir", job.folder};
    auto before = co_await run_viewer(job.viewer, status_args, t.pairing.host_status);
    if (!before) co_return mapped(before.error());
    if (member_is_true(before->object, "paired") && !job.force) {
        PairResult done{true, std::nullopt, std::nullopt, true, std::nullopt, *reported};
        co_return done;
    }
    if (!member_is_true(before->object, "reachable"))
        co_return failure_result("unreachable",
                                 "Could not reach the stream service on that computer from here. Make sure it is "
                                 "running and both computers are on the same network.");

    const std::string pin = new_pin();
    const std::optional<std::string> attempt_id = with_attempt_id ? std::optional(new_attempt_id()) : std::nullopt;
    const auto wait = std::min<std::chrono::seconds>(t.pairing.base_wait + t.pairing.viewer_wait_extra, 900s);
    std::vector<std::string> args{
        "pair",         "--host",   job.ip,   "--pin", "-", "--wait", std::to_string(wait.count()),
        "--config-dir", job.folder, "--name", name};
    if (attempt_id) {
        args.push_back("--attempt-id");
        args.push_back("-");
    }
    if (job.force) args.push_back("--force");
    // The PIN and the attempt id reach the viewer only through its standard input.
    const std::string input = attempt_id ? pin + "\n" + *attempt_id : pin;
    json body{{"pin", pin}, {"name", name}};
    if (attempt_id) body["client_id"] = *attempt_id;

    auto executor = co_await asio::this_coro::executor;
    auto post = [&]() -> asio::awaitable<Result<json>> {
        asio::steady_timer pause(executor, t.pairing.post_delay);
        co_await pause.async_wait(asio::use_awaitable);
        co_return co_await dial_request(t, connect_port, id, "POST", "/v1/stream/pair", body,
                                        t.pairing.base_wait + 90s);
    };
    const DropOtherOnFailure drop_other;  // named before the co_await (see base/await.hpp)
    auto [order, run_error, run, post_error, posted] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, maybe(run_viewer_pair(job.viewer, args, input, wait + t.pairing.pair_run_margin)),
                           asio::deferred),
            asio::co_spawn(executor, maybe(post()), asio::deferred))
            .async_wait(drop_other, asio::use_awaitable);
    if (order[0] == 0) {
        if (auto failed = judge_run(run_error, run)) co_return *failed;
        if (auto failed = judge_post(post_error, posted)) co_return *failed;
    } else {
        if (auto failed = judge_post(post_error, posted)) co_return *failed;
        if (auto failed = judge_run(run_error, run)) co_return *failed;
    }

    auto after = co_await run_viewer(job.viewer, status_args, t.pairing.host_status);
    if (!after) co_return mapped(after.error());
    if (!member_is_true(after->object, "paired"))
        co_return failure_result("failed", "Pairing finished, but that computer does not list this one as paired.");
    PairResult paired{true, std::nullopt, std::nullopt, false, std::nullopt, *reported};
    co_return paired;
}

bool is_entry_id(const std::string& uuid) {
    return !uuid.empty() && uuid.size() <= 64 && std::all_of(uuid.begin(), uuid.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

asio::awaitable<PairResult> direct_unpairing(DirectJob job) {
    const Timings& t = job.timings;
    const auto& id = job.connect_id;
    if (auto verified = co_await verify_lan_address(t, id, job.ip); !verified) co_return mapped(verified.error());
    std::vector<std::string> identity_args{"identity", "--no-create", "--config-dir", job.folder};
    auto identity = co_await run_viewer(job.viewer, std::move(identity_args), t.pairing.identity_for_unpair);
    if (!identity) co_return mapped(identity.error());
    bool removed = false;
    // Without an identity the other computer cannot list this one; only the pinned host is left.
    if (flag_at(identity->object, "exists") != false) {
        const auto reported = reported_name(identity->object);
        if (!reported) co_return no_name_result();
        // Pairing registered this computer under the name it gave the viewer as an argument.
        const std::string name = as_argument_value(*reported);
        auto listed = co_await dial_request(t, connect_port, id, "GET", "/v1/stream/clients", std::nullopt, 15s);
        if (!listed) co_return mapped(listed.error());
        std::vector<const json*> ours;
        if (auto clients = listed->find("clients");
            listed->is_object() && clients != listed->end() && clients->is_array()) {
            for (const auto& entry : *clients)
                if (entry.is_object() && text_at(entry, "name") == name) ours.push_back(&entry);
        }
        if (ours.size() > 1)
            co_return failure_result("conflict", "That computer lists " + std::to_string(ours.size()) +
                                                     " paired devices with this computer's name. Remove the right "
                                                     "one from its own screen.");
        if (ours.size() == 1) {
            const auto uuid = text_at(*ours.front(), "uuid");
            if (!uuid || !is_entry_id(*uuid))
                co_return failure_result("failed",
                                         "That computer listed this one with an id RI Vidovo does not understand.");
            auto deleted = co_await dial_request(t, connect_port, id, "DELETE",
                                                 "/v1/stream/clients/" + *uuid + "?name=" + percent_encode(name),
                                                 std::nullopt, t.pairing.base_wait + 90s);
            if (!deleted) co_return mapped(deleted.error());
            removed = true;
        }
    }
    std::vector<std::string> forget_args{"forget", "--host", job.ip, "--config-dir", job.folder};
    auto forgot = co_await run_viewer(job.viewer, std::move(forget_args), t.pairing.forget);
    if (!forgot) co_return mapped(forgot.error());
    if (forgot->code != 0)
        co_return failure_result("failed", "Cannot forget the pinned host certificate: " +
                                               text_at(forgot->object, "message").value_or("unknown error"));
    PairResult done{true, std::nullopt, std::nullopt, std::nullopt, removed, std::nullopt};
    co_return done;
}

// The checks both commands begin with; the configuration folder's path as text.
asio::awaitable<Result<std::string>> checked_folder(const Timings& timings, const PairRequest& request) {
    if (auto name = is_machine_name(request.device); !name) co_return name.error();
    if (auto host = co_await resolve_stream_host(timings, request.ip, request.connect_id); !host)
        co_return host.error();
    auto dir = viewer_config_dir();
    if (!dir) co_return dir.error();
    co_return path_text(*dir);
}

using DirectWork = asio::awaitable<PairResult> (*)(DirectJob);

asio::awaitable<Result<PairResult>> run_request(const Timings& timings, PairRequest request, const char* verb,
                                                DirectWork direct) {
    auto folder = co_await checked_folder(timings, request);
    if (!folder) co_return folder.error();
    const std::string key = std::string(verb) + ":" + request.device;
    if (is_tailnet_address(request.ip)) {
        std::vector<std::string> args{"stream", verb, request.device, "--config-dir", *folder, "--json"};
        if (request.force) args.push_back("--force");
        co_return co_await run_zv_pairing(std::move(args), key, timings.pairing.zv_limit);
    }
    auto viewer = find_stream_viewer(stream_viewer_candidates());
    if (!viewer) co_return viewer_not_installed_error();
    DirectJob job{timings, request.ip, request.connect_id.value_or(""), std::move(*viewer), *folder, request.force};
    co_return co_await cancellable(key, direct(std::move(job)));
}

}  // namespace

ordered_json pair_result_json(const PairResult& r) {
    auto value = [](const auto& member) -> ordered_json {
        if (!member) return nullptr;
        return *member;
    };
    return {{"ok", r.ok},
            {"error", value(r.error)},
            {"message", value(r.message)},
            {"already_paired", value(r.already_paired)},
            {"removed", value(r.removed)},
            {"name", value(r.name)}};
}

// Failure texts carry the other computer's and the tools' words: they are cleaned as every name
// and text from elsewhere is before it is shown (no line breaks, no reordering marks).
// The cut keeps the first 400 characters, without a mark.
std::string shown_message(std::string_view message) {
    const std::string clean = sanitize_display_name(message, message.size() + 1);
    return std::string(first_chars(clean, message_cap));
}

PairResult failure_result(std::string error, std::string_view message) {
    PairResult r;
    r.error = std::move(error);
    r.message = shown_message(message);
    return r;
}

PairResult pair_error_result(std::string_view text) {
    const auto colon = text.find(": ");
    if (colon != std::string_view::npos && colon > 0) {
        const auto kind = text.substr(0, colon);
        const bool plain = std::all_of(kind.begin(), kind.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (plain) return failure_result(std::string(kind), text.substr(colon + 2));
    }
    return failure_result("failed", text);
}

PairResult viewer_pair_failure(const json& answer, std::optional<int> code) {
    const std::string kind = text_at(answer, "error").value_or("failed");
    const std::string text = text_at(answer, "message").value_or("the viewer stopped without saying why");
    if (kind == "unreachable")
        return failure_result(kind, "Could not reach the stream service on that computer (" + text + ").");
    if (kind == "wrong_pin")
        return failure_result(kind, "The other computer got a different pairing code than the viewer. Try again.");
    if (kind == "busy")
        return failure_result(kind,
                              "The stream service on that computer is already pairing another device. Wait a minute "
                              "and try again.");
    const std::string exit = code ? " (exit " + std::to_string(*code) + ")" : "";
    return failure_result(kind, "Pairing failed: " + text + exit);
}

std::string new_pin() {
    // randombytes_uniform draws 32-bit words and rejects those that would favour low numbers.
    const auto n = randombytes_uniform(10000);
    std::string pin = std::to_string(n);
    return std::string(4 - pin.size(), '0') + pin;
}

std::string new_attempt_id() {
    std::array<unsigned char, 16> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    std::array<char, 33> hex;
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return std::string(hex.data(), 32);
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string as_argument_value(std::string_view name) {
    const auto first = name.find_first_not_of('-');
    return first == std::string_view::npos ? std::string() : std::string(name.substr(first));
}

asio::awaitable<Result<PairResult>> run_zv_pairing(std::vector<std::string> args, std::string key,
                                                   std::chrono::seconds limit) {
    auto tool = find_zv_cli();
    if (!tool) co_return zv_not_found_error();
    std::vector<std::string> env;
    if (auto viewer = find_stream_viewer(stream_viewer_candidates()))
        env.push_back("ZV_STREAM_VIEW=" + viewer->native());

    auto [sender, receiver] = signal_pair();
    AttemptGuard guard(std::move(key));
    // The attempt can be cancelled from the moment the tool runs.
    RunOptions options;
    options.extra_env = std::move(env);
    // The tool runs the viewer's `pair --wait` itself: a cancel or the limit must end that too.
    options.group = ChildGroup::own;
    options.on_started = [&guard, &sender] { guard.hold(std::move(sender)); };
    const std::chrono::milliseconds run_limit = limit;
    auto outcome = co_await (run_child(tool->path, std::move(args), run_limit, std::move(options)) || receiver.recv());
    if (outcome.index() == 1) co_return cancelled_result();
    auto& ended = std::get<0>(outcome);
    if (!ended && ended.error().kind == "timeout")
        co_return make_error("timeout", "the pairing did not finish in " + std::to_string(limit.count()) + " s");
    if (!ended) co_return ended.error();

    const bool clean_exit = !ended->signal && ended->exit_code == 0;
    if (auto read = first_json_object(lossy_utf8(ended->out)); std::holds_alternative<json>(read)) {
        const json* object = &std::get<json>(read);
        PairResult r;
        r.ok = flag_at(*object, "ok").value_or(clean_exit);
        r.error = text_at(*object, "error");
        if (auto message = text_at(*object, "message")) r.message = shown_message(*message);
        r.already_paired = flag_at(*object, "already_paired");
        r.removed = flag_at(*object, "removed");
        r.name = text_at(*object, "name");
        co_return r;
    }
    if (clean_exit) co_return PairResult{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const std::string err = lossy_utf8(ended->err);
    std::size_t start = 0;
    while (start < err.size()) {
        const auto end = err.find('\n', start);
        std::string_view line(err.data() + start, (end == std::string::npos ? err.size() : end) - start);
        start = end == std::string::npos ? err.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!trim_space(line).empty()) co_return failure_result("failed", line);
    }
    co_return failure_result("failed", "zv stopped without saying why");
}

asio::awaitable<Result<PairResult>> stream_pair(const Timings& timings, PairRequest request) {
    co_return co_await on_own_strand(run_request(timings, std::move(request), "pair", direct_pairing));
}

asio::awaitable<Result<PairResult>> stream_unpair(const Timings& timings, PairRequest request) {
    request.force = false;
    co_return co_await on_own_strand(run_request(timings, std::move(request), "unpair", direct_unpairing));
}

}  // namespace vidovo
