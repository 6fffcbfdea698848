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

namespace vidovo {

// A computer name: not blank after trimming, at most 64 characters, no control character.
bool is_computer_name(std::string_view text);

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
