#include "pairing/viewer_runs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <sys/wait.h>

#include "base/await.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "connect/connect.hpp"
#include "programs/child.hpp"
#include "stream/viewer.hpp"

namespace vidovo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {


Result<ViewerReply> viewer_reply(const OneShotEnd& end) {
    auto object = first_json_object(lossy_utf8(end.out));
    if (!object) return make_error("failed", "the stream viewer printed nothing readable");
    ViewerReply reply{std::move(*object), std::nullopt};
    if (WIFEXITED(end.wait_status)) reply.code = WEXITSTATUS(end.wait_status);
    return reply;
}

bool is_true(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

ordered_json text_or_null(const json& object, const char* key, std::optional<std::size_t> cut = std::nullopt) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    const auto& text = it->get_ref<const std::string&>();
    return cut ? std::string(first_chars(text, *cut)) : text;
}

}  // namespace

std::optional<json> first_json_object(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = trim_space(line);
        if (!line.starts_with('{')) continue;
        json value = json::parse(line, nullptr, false);
        if (!value.is_discarded() && value.is_object()) return value;
    }
    return std::nullopt;
}

asio::awaitable<Result<OneShotEnd>> run_one_shot(OneShot run) {
    auto executor = co_await asio::this_coro::executor;
    asio::readable_pipe out_read(executor), err_read(executor), in_read(executor);
    asio::writable_pipe out_write(executor), err_write(executor), in_write(executor);
    boost::system::error_code ec;
    asio::connect_pipe(out_read, out_write, ec);
    if (!ec && run.keep_stderr) asio::connect_pipe(err_read, err_write, ec);
    if (!ec && run.input) asio::connect_pipe(in_read, in_write, ec);
    if (ec) co_return make_error("spawn", "could not start " + path_text(run.program) + ": " + ec.message());

    const ChildStdio stdio{run.input ? in_read.native_handle() : -1, out_write.native_handle(),
                           run.keep_stderr ? err_write.native_handle() : -1};
    auto started = ChildProcess::start(executor, run.program, run.args, stdio, run.extra_env);
    // Only the child holds these ends now, so the reads end when it (and what it started) is done.
    out_write.close(ec);
    err_write.close(ec);
    in_read.close(ec);
    if (!started) co_return std::move(started).error();
    ChildProcess child = std::move(started).value();
    if (run.on_started) run.on_started();

    OneShotEnd end;
    std::optional<int> status;
    auto feed = [&]() -> asio::awaitable<void> {
        if (!run.input) co_return;
        // A child that exits without reading gives a broken pipe here; its answer says the rest.
        co_await asio::async_write(in_write, asio::buffer(*run.input), use_tuple);
        boost::system::error_code ignored;
        in_write.close(ignored);
    };
    auto read_err = [&]() -> asio::awaitable<void> {
        if (run.keep_stderr) co_await read_pipe_to_end(err_read, end.err);
    };
    // Both pipes and the exit together: a child that writes much to one pipe never blocks on it.
    auto work = [&]() -> asio::awaitable<void> {
        co_await (feed() && read_pipe_to_end(out_read, end.out) && read_err());
        status = co_await child.wait();
    };
    asio::steady_timer timer(executor, run.limit);
    const auto first = co_await (work() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        child.kill();
        end.timed_out = true;
        co_return end;
    }
    if (!status) co_return make_error("spawn", "could not wait for " + path_text(run.program));
    end.wait_status = *status;
    co_return end;
}

asio::awaitable<Result<ViewerReply>> run_viewer(fs::path program, std::vector<std::string> args,
                                                std::chrono::milliseconds limit) {
    OneShot run{std::move(program), std::move(args), {}, std::nullopt, true, limit, {}};
    auto end = co_await run_one_shot(std::move(run));
    if (!end) co_return end.error();
    if (end->timed_out) co_return make_error("timeout", "the stream viewer did not answer in time");
    co_return viewer_reply(*end);
}

asio::awaitable<Result<ViewerReply>> run_viewer_pair(fs::path program, std::vector<std::string> args,
                                                     std::string input, std::chrono::milliseconds limit) {
    OneShot run{std::move(program), std::move(args), {}, std::move(input) + "\n", false, limit, {}};
    auto end = co_await run_one_shot(std::move(run));
    if (!end) co_return end.error();
    if (end->timed_out) co_return make_error("timeout", "the stream viewer did not finish in time");
    co_return viewer_reply(*end);
}

asio::awaitable<Result<bool>> stream_is_paired(const Timings& timings, std::string ip,
                                               std::optional<std::string> connect_id) {
    if (auto refused = co_await resolve_stream_host(timings, ip, connect_id); !refused) co_return refused.error();
    auto dir = viewer_config_dir();
    if (!dir) co_return dir.error();
    // Both halves of a finished pairing must be there before the viewer is worth starting.
    std::error_code ec;
    if (!fs::is_regular_file(*dir / "hosts" / (ip + ".pem"), ec)) co_return false;
    if (!fs::is_regular_file(*dir / "client.pem", ec)) co_return false;
    auto viewer = viewer_command();
    if (!viewer) co_return viewer.error();
    std::vector<std::string> args{"--host", ip, "--config-dir", path_text(*dir), "--list-apps"};
    // Standard input is the null device: the viewer has nothing to read from the application's.
    OneShot run{std::move(viewer->program), std::move(args), {}, std::nullopt, false, timings.pairing.is_paired_limit,
                {}};
    auto end = co_await run_one_shot(std::move(run));
    if (!end) co_return end.error();
    if (end->timed_out) co_return false;
    co_return WIFEXITED(end->wait_status) && WEXITSTATUS(end->wait_status) == 0;
}

asio::awaitable<Result<ordered_json>> stream_pair_status(const Timings& timings, std::string ip,
                                                         std::optional<std::string> connect_id) {
    if (auto refused = co_await resolve_stream_host(timings, ip, connect_id); !refused) co_return refused.error();
    auto viewer = viewer_command();
    if (!viewer) co_return viewer.error();
    auto dir = viewer_config_dir();
    if (!dir) co_return dir.error();
    const std::string folder = path_text(*dir);

    // Named before the co_await (see base/await.hpp).
    std::vector<std::string> identity_args{"identity", "--no-create", "--config-dir", folder};
    auto identity = co_await run_viewer(viewer->program, std::move(identity_args), timings.pairing.identity_lookup);
    if (!identity) co_return identity.error();
    const json& who = identity->object;
    ordered_json status{{"identity", is_true(who, "exists")},
                        {"name", text_or_null(who, "name")},
                        {"fingerprint", text_or_null(who, "fingerprint", 12)},
                        {"reachable", false},
                        {"paired", false},
                        {"detail", nullptr}};
    if (!status["identity"].get<bool>()) co_return status;

    std::vector<std::string> status_args{"status", "--host", ip, "--config-dir", folder};
    auto host = co_await run_viewer(viewer->program, std::move(status_args), timings.pairing.host_status);
    if (!host) co_return host.error();
    status["reachable"] = is_true(host->object, "reachable");
    status["paired"] = is_true(host->object, "paired");
    status["detail"] = text_or_null(host->object, "detail", 200);
    co_return status;
}

}  // namespace vidovo
