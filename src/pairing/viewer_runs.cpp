#include "pairing/viewer_runs.hpp"

#include "base/flags.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "connect/connect.hpp"
#include "programs/child.hpp"
#include "shell/json.hpp"
#include "stream/viewer.hpp"
#include "vidovo/error_texts.hpp"

namespace vidovo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The viewer's answer, or `timeout_text` as the time-out's message.
Result<ViewerReply> viewer_reply(Result<ChildOutput> run, const char* timeout_text) {
    if (!run) {
        if (run.error().kind == "timeout") return make_error("timeout", timeout_text);
        return run.error();
    }
    auto read = first_json_object(lossy_utf8(run->out));
    if (auto* why = std::get_if<NoJsonObject>(&read)) {
        if (*why == NoJsonObject::too_deep)
            return make_error("failed",
                              std::string(config::error_texts::viewer_answer_too_deep) +
                                  std::to_string(shell::max_json_depth) + " levels deep",
                              Cause::unread_answer);
        return make_error("failed", "the stream viewer printed nothing readable");
    }
    ViewerReply reply{std::get<json>(std::move(read)), std::nullopt};
    if (!run->signal) reply.code = run->exit_code;
    return reply;
}

ordered_json text_or_null(const json& object, const char* key, std::optional<std::size_t> cut = std::nullopt) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    const auto& text = it->get_ref<const std::string&>();
    return cut ? std::string(first_chars(text, *cut)) : text;
}

}  // namespace

std::variant<json, NoJsonObject> first_json_object(std::string_view text) {
    bool too_deep = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = trim_space(line);
        if (!line.starts_with('{')) continue;
        auto read = shell::read_json(line);
        if (auto* value = std::get_if<json>(&read); value && value->is_object()) return std::move(*value);
        if (auto* refused = std::get_if<shell::JsonRefusal>(&read);
            refused && refused->reason == shell::JsonRefusal::Reason::too_deep)
            too_deep = true;
    }
    return too_deep ? NoJsonObject::too_deep : NoJsonObject::none;
}

asio::awaitable<Result<ViewerReply>> run_viewer(fs::path program, std::vector<std::string> args,
                                                std::chrono::milliseconds limit) {
    auto run = co_await run_child(std::move(program), std::move(args), limit);
    co_return viewer_reply(std::move(run), "the stream viewer did not answer in time");
}

asio::awaitable<Result<ViewerReply>> run_viewer_pair(fs::path program, std::vector<std::string> args, std::string input,
                                                     std::chrono::milliseconds limit) {
    RunOptions options;
    options.input = std::move(input) + "\n";
    options.keep_stderr = false;
    auto run = co_await run_child(std::move(program), std::move(args), limit, std::move(options));
    co_return viewer_reply(std::move(run), "the stream viewer did not finish in time");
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
    RunOptions options;
    options.keep_stderr = false;
    auto run = co_await run_child(std::move(viewer->program), std::move(args), timings.pairing.is_paired_limit,
                                  std::move(options));
    if (!run) {
        if (run.error().kind == "timeout") co_return false;
        co_return run.error();
    }
    co_return !run->signal && run->exit_code == 0;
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
    ordered_json status{{"identity", member_is_true(who, "exists")},
                        {"name", text_or_null(who, "name")},
                        {"fingerprint", text_or_null(who, "fingerprint", 12)},
                        {"reachable", false},
                        {"paired", false},
                        {"detail", nullptr}};
    if (!status["identity"].get<bool>()) co_return status;

    std::vector<std::string> status_args{"status", "--host", ip, "--config-dir", folder};
    auto host = co_await run_viewer(viewer->program, std::move(status_args), timings.pairing.host_status);
    if (!host) co_return host.error();
    status["reachable"] = member_is_true(host->object, "reachable");
    status["paired"] = member_is_true(host->object, "paired");
    status["detail"] = text_or_null(host->object, "detail", 200);
    co_return status;
}

}  // namespace vidovo
