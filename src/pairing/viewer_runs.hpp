// One-shot runs of the stream viewer and of the `zv` tool's pairing verbs: the child run under a
// time limit whose answer is the first JSON object line of its output, the pairing check
// (`stream_is_paired`) and the pairing status (`stream_pair_status`).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/timings.hpp"

namespace vidovo {

// Why a child's output held no JSON object line.
enum class NoJsonObject {
    none,      // no line that begins with "{" is one
    too_deep,  // one that begins with "{" was refused for its nesting
};
// The first line of `text` that, trimmed of white space, begins with "{" and is a JSON object by
// the one reader's rules for outside input (shell::read_json: nesting at most 127 deep, valid
// UTF-8). Lines end at a line feed (a carriage return before it is dropped). Without such a line,
// why not.
std::variant<nlohmann::json, NoJsonObject> first_json_object(std::string_view text);

// What a viewer run that ended by itself answered.
struct ViewerReply {
    nlohmann::json object;    // always a JSON object
    std::optional<int> code;  // the exit code; absent when a signal ended the viewer
};

// Runs the viewer with `args` (standard input the null device) and reads its answer. Errors:
// "spawn: ...", "timeout: the stream viewer did not answer in time", "failed: the stream viewer
// printed nothing readable", and "failed: the stream viewer's answer is nested more than 127
// levels deep" (of cause unread_answer).
boost::asio::awaitable<Result<ViewerReply>> run_viewer(std::filesystem::path program, std::vector<std::string> args,
                                                       std::chrono::milliseconds limit);
// The same with `input` and a line feed on standard input and standard error to the null device;
// the time-out reads "timeout: the stream viewer did not finish in time".
boost::asio::awaitable<Result<ViewerReply>> run_viewer_pair(std::filesystem::path program,
                                                            std::vector<std::string> args, std::string input,
                                                            std::chrono::milliseconds limit);

// `stream_is_paired`: whether the viewer is paired with the stream host at `ip`.
boost::asio::awaitable<Result<bool>> stream_is_paired(const Timings& timings, std::string ip,
                                                      std::optional<std::string> connect_id);

// `stream_pair_status`: {identity, name, fingerprint, reachable, paired, detail}.
boost::asio::awaitable<Result<nlohmann::ordered_json>> stream_pair_status(const Timings& timings, std::string ip,
                                                                          std::optional<std::string> connect_id);

namespace detail {
// co_spawn wants an answer it can make empty; Result cannot be.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on a strand of its own, so that the branches it races never run at once; the
// caller's cancellation reaches it.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto answer =
        co_await boost::asio::co_spawn(strand, detail::as_optional(std::move(task)), boost::asio::use_awaitable);
    co_return std::move(*answer);
}

}  // namespace vidovo
