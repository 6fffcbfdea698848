// Requests of the page to a daemon, and their answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace vidovo {

// A request the page describes; keys not listed are ignored, null counts as absent.
struct DaemonReq {
    std::string ip;      // daemon target: "local", "connect:<id>" or a tailnet address
    std::string method;  // any letter case
    std::string path;    // "/v1/..." with an optional query
    std::optional<nlohmann::json> body;
    std::optional<std::string> raw;
    std::optional<std::uint64_t> timeout_s;
    std::optional<bool> binary;
};

// Reads the page's `req` object; the error is the reason ("missing field `ip`", ...).
Result<DaemonReq> decode_daemon_req(const nlohmann::json& object);

}  // namespace vidovo
