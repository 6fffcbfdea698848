// Pairing this computer's stream viewer with another computer's stream host, and removing such a
// pairing: through the `zv` tool for a tailnet address, directly (PIN, daemon request, viewer) for
// the verified home-network address of an account computer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/timings.hpp"

namespace vidovo {

// The answer of `stream_pair` and `stream_unpair`.
struct PairResult {
    bool ok = false;
    std::optional<std::string> error;    // a short reason: "unreachable", "wrong_pin", "cancelled", ...
    std::optional<std::string> message;  // for people, at most 400 characters
    std::optional<bool> already_paired;
    std::optional<bool> removed;
    std::optional<std::string> name;  // this computer's name as the viewer or the tool reports it
    bool operator==(const PairResult&) const = default;
};

// {ok, error, message, already_paired, removed, name}, absent members as null.
nlohmann::ordered_json pair_result_json(const PairResult& result);

// Not ok, with `error` and `message` (cut to 400 characters); the rest absent.
PairResult failure_result(std::string error, std::string_view message);
// From a command-error text "<kind>: <message>": the kind (lower-case letters, digits and "_"
// only) as `error`, else "failed" with the whole text.
PairResult pair_error_result(std::string_view text);
// A viewer `pair` run that did not succeed: its `error` and `message`, and the exit code if any.
PairResult viewer_pair_failure(const nlohmann::json& answer, std::optional<int> code);

// A fresh four-digit PIN ("0000" to "9999"), uniform.
std::string new_pin();
// 16 random bytes as 32 lower-case hexadecimal digits.
std::string new_attempt_id();
// Every byte but ASCII letters, digits, "-", "." and "_" as "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view text);
// A name as a program argument: without leading hyphens, so it can never be read as an option.
std::string as_argument_value(std::string_view name);

// One run of the `zv` tool with `args`, ZV_STREAM_VIEW set to the viewer when there is one,
// cancellable under `key` in PAIRING_ATTEMPTS from the moment it runs. Errors: "not_found: the zv
// command line tool ...", "spawn: ...", "timeout: the pairing did not finish in <limit> s".
boost::asio::awaitable<Result<PairResult>> run_zv_pairing(std::vector<std::string> args, std::string key,
                                                          std::chrono::seconds limit);

struct PairRequest {
    std::string device;
    std::string ip;
    bool force = false;
    std::optional<std::string> connect_id;
    // The arguments of `stream_pair` are this request (pairing/commands.cpp).
    static auto fields();
};

// `stream_pair`. Command errors for a bad device, a refused address, the configuration folder, a
// missing viewer (direct way) and the `zv` tool's own errors; every other outcome is a PairResult.
boost::asio::awaitable<Result<PairResult>> stream_pair(const Timings& timings, PairRequest request);

// `stream_unpair`, with the same split between command errors and results (`force` is not used).
boost::asio::awaitable<Result<PairResult>> stream_unpair(const Timings& timings, PairRequest request);

}  // namespace vidovo
