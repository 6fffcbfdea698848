// The account this computer belongs to, as this computer's daemon answers it under /v1/account/:
// the page reaches exactly six of those routes, each checked before any request is made.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "connect/connect.hpp"
#include "programs/zv_locator.hpp"

namespace vidovo {

// A computer name: not blank after trimming, at most 64 characters, no control character.
bool is_computer_name(std::string_view text);

// ----- joining a home network (join.cpp) -------------------------------------------------------

// The trimmed join code when it has the form the tool takes ("zvj3." and 16 to 2043 letters,
// digits, "-", "_" or "="), else nothing.
std::optional<std::string> clean_join_code(std::string_view code);

// What a successful `zv account join` printed: the check code (none when the output holds no
// valid one, which means the join did not happen), the fingerprint and this computer's name.
struct JoinOutput {
    std::optional<std::string> check;
    std::optional<std::string> fingerprint;
    std::optional<std::string> name;
};
JoinOutput read_join_output(std::string_view out);

// The user's text for a join the tool did not report: its first non-blank line of standard error,
// else of standard output, without leading "Error:" labels, cut to 400 characters.
std::string join_failure_message(std::string_view out, std::string_view err);

// `account_join`: checks the code and the name, runs `tool` as `zv account join --code-stdin
// [--name NAME]` with the code on its standard input for at most `limit`, and answers
// {ok, check, fingerprint, name, error, message}. A refused code and a failed join are answers;
// a bad name (also one beginning with "-", which the tool would read as an option), no tool, a
// start failure and the time limit are errors.
boost::asio::awaitable<Result<nlohmann::ordered_json>> account_join(std::optional<ZvCli> tool, std::string code,
                                                                    std::optional<std::string> name,
                                                                    std::chrono::milliseconds limit);

// A request that passed the allow-list: the method in upper case and its time-out.
struct AccountRoute {
    std::string method;
    std::chrono::seconds timeout;
};

// The allow-list of `account_call`: the route, or the refusal ("bad_request: ..." or
// "forbidden: RI Vidovo does not call <METHOD> <path> on this computer"). `body` null means none.
Result<AccountRoute> check_account_request(std::string_view method, std::string_view path, const nlohmann::json& body);

// Sends `method` `path` (with `body` as JSON when present) to this computer's daemon on 7313 and
// answers its status and parsed body, whatever the status. Errors are those of the path rule and of
// json_request, unchanged.
boost::asio::awaitable<Result<JsonAnswer>> local_daemon_call(const Timings& timings, std::string method,
                                                             std::string path, std::optional<nlohmann::json> body,
                                                             std::chrono::seconds timeout);

// The command `account_call`: {status, json} of the daemon's answer, or the refusal.
boost::asio::awaitable<Result<nlohmann::ordered_json>> account_call(const Timings& timings, std::string method,
                                                                    std::string path, nlohmann::json body);

}  // namespace vidovo
