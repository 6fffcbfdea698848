// Requests and refusal texts shared by the tests of daemon_call's route rules.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/daemon.hpp"

namespace route_test {

inline vidovo::DaemonReq daemon_req(std::string ip, std::string method, std::string path,
                                    std::optional<nlohmann::json> body = std::nullopt,
                                    std::optional<std::string> raw = std::nullopt) {
    vidovo::DaemonReq r;
    // As the page's request is read: the target decoded, the method normalised.
    r.target = vidovo::parse_daemon_target(ip);
    r.method = vidovo::normalize_method(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.raw = std::move(raw);
    return r;
}

inline std::string forbidden(const std::string& action) {
    return "forbidden: RI Vidovo does not do this from the screen (" + action + ")";
}

}  // namespace route_test
