#include "daemon.hpp"

#include "args.hpp"

namespace vidovo {

Result<DaemonReq> decode_daemon_req(const nlohmann::json& object) {
    Fields f(object);
    DaemonReq req;
    auto ip = f.string("ip");
    if (!ip) return ip.error();
    auto method = f.string("method");
    if (!method) return method.error();
    auto path = f.string("path");
    if (!path) return path.error();
    auto raw = f.optional_string("raw");
    if (!raw) return raw.error();
    auto timeout = f.optional_u64("timeout_s");
    if (!timeout) return timeout.error();
    auto binary = f.optional_bool("binary");
    if (!binary) return binary.error();
    req.ip = std::move(*ip);
    req.method = std::move(*method);
    req.path = std::move(*path);
    req.body = f.optional_json("body");
    req.raw = std::move(*raw);
    req.timeout_s = *timeout;
    req.binary = *binary;
    return req;
}

}  // namespace vidovo
