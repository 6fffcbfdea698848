// Who answers a request, and the built-in answers that let a test script only what it needs.
#include <algorithm>
#include <cctype>

#include "standin.hpp"

namespace standin {

namespace {

// Picks the answer to a request in a fixed order: the scenario's rules first, then the dial route,
// then the built-in routes, and a 404 last. dispatch() drives this and notes in its how argument
// which stage answered. It changes state as it goes, counting hits on rules and rewriting a
// dialled request into one to a peer, so equal requests may get different answers. The built-in
// routes read the current scenario at the time of each call.
constexpr std::string_view dial_prefix = "/v1/connect/dial/";

// A condition that is not set matches anything, so a rule with no conditions takes every request.
// With times at 2 the rule matches at hits 0 and 1 and is spent at 2. A peer condition also
// demands the peer role.
bool rule_matches(const rule& r, const request_view& q) {
    if (r.times && r.hits >= *r.times) return false;
    if (r.role && *r.role != q.role) return false;
    if (r.peer && (q.role != "peer" || *r.peer != q.peer)) return false;
    if (r.via && *r.via != q.via) return false;
    if (r.method && *r.method != q.method()) return false;
    if (r.path && !path_matches(*r.path, q.path())) return false;
    if (r.target && *r.target != q.target) return false;
    if (r.upgrade && *r.upgrade != q.upgrade) return false;
    return true;
}

std::string name_of(const request_view& req, const world& w) {
    return req.role == "peer" ? req.peer : w.current.self_name;
}

std::string device_id_of(const request_view& req, const world& w) {
    return req.role == "peer" ? req.peer : w.current.self_id;
}

// A peer's name serves as its id too. An id from this list therefore works in the dial route
// without an alias, because dispatch() falls back to the id as the peer's name.
json default_devices(const world& w) {
    json devices = json::array();
    for (const auto& name : w.peer_names()) devices.push_back({{"id", name}, {"name", name}, {"os", "linux"}});
    return devices;
}

}  // namespace

// One peer may listen on several addresses; it is listed once, in the order of first appearance.
std::vector<std::string> world::peer_names() const {
    std::vector<std::string> names;
    for (const auto& l : listeners)
        if (l.role == "peer" && std::find(names.begin(), names.end(), l.name) == names.end()) names.push_back(l.name);
    return names;
}

bool path_matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return pattern == path;
}

bool is_safe_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    // Read as unsigned char because isalnum is undefined for negative values, which plain char can
    // give for bytes above 127.
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

reply json_reply(unsigned status, json body) {
    reply r;
    r.status = status;
    // Messages may quote a target that is not UTF-8; the answer then carries U+FFFD in its place.
    r.body = bytes_body{body.dump(-1, ' ', false, json::error_handler_t::replace)};
    r.content_type = "application/json";
    return r;
}

reply error_reply(unsigned status, std::string error, std::string message) {
    return json_reply(status, {{"error", std::move(error)}, {"message", std::move(message)}});
}

// The first match wins, so the order of the add calls decides between overlapping routes. The role
// "daemon" covers local and peer but not connect. The result points into the router's own list, so
// adding routes later may invalidate it.
const route* router::find(const request_view& req) const {
    for (const auto& r : routes_) {
        const bool role_ok = r.role == req.role || (r.role == "daemon" && req.role != "connect");
        if (role_ok && r.method == req.method() && r.upgrade == req.upgrade && path_matches(r.path, req.path()))
            return &r;
    }
    return nullptr;
}

void add_default_routes(router& routes) {
    // The gate asks the local daemon, then the connect service, for one and the same device id.
    routes.add({"local", "GET", "/v1/connect", false, [](const request_view&, const world& w) {
                    return json_reply(200, {{"state", "up"}, {"device_id", w.current.self_id}});
                }});
    routes.add({"connect", "GET", "/v1/connect/status", false, [](const request_view&, const world& w) {
                    return json_reply(200, {{"state", "up"}, {"device_id", w.current.self_id}});
                }});
    routes.add({"connect", "GET", "/v1/connect/devices", false, [](const request_view&, const world& w) {
                    // A list from the scenario replaces the generated one entirely, even when it
                    // is empty.
                    return json_reply(200, {{"self", {{"id", w.current.self_id}, {"name", w.current.self_name}}},
                                            {"devices", w.current.devices.value_or(default_devices(w))}});
                }});
    routes.add({"daemon", "GET", "/v1/info", false, [](const request_view& req, const world& w) {
                    return json_reply(200, {{"name", name_of(req, w)},
                                            {"hostname", name_of(req, w)},
                                            {"device_id", device_id_of(req, w)},
                                            {"os", "linux"},
                                            {"version", "standin"}});
                }});
    routes.add({"daemon", "GET", "/v1/account/status", false, [](const request_view& req, const world& w) {
                    return json_reply(200, {{"signed_in", true},
                                            {"account_id", w.current.account_id},
                                            {"device_status", "approved"},
                                            {"role", "home"},
                                            {"device_name", name_of(req, w)}});
                }});
    routes.add({"daemon", "GET", "/v1/terminal", true, [](const request_view&, const world&) {
                    reply r;
                    r.how = reply::mode::websocket;
                    return r;
                }});
}

reply dispatch(request_view& req, world& w, json& how) {
    auto& rules = w.current.rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rule_matches(rules[i], req)) {
            // Counted before the answer is returned, so a spent rule lets the next one through. A
            // 503 with times 1 followed by an unlimited 200 gives 503 once and 200 from then on.
            ++rules[i].hits;
            how["by"] = "rule";
            how["rule"] = i;
            return rules[i].answer;
        }
    }

    // The connect service relays its dial route to the computer it names; here that computer is
    // played in-process, so the relayed request goes through the same rules as a direct one.
    if (req.role == "connect" && req.path().starts_with(dial_prefix)) {
        // Cut from the target, not the path, so that a query survives.
        // "/v1/connect/dial/abc/v1/info?x=1" leaves "abc/v1/info?x=1", which gives the id "abc"
        // and the new target "/v1/info?x=1".
        const std::string rest = req.target.substr(dial_prefix.size());
        const auto slash = rest.find('/');
        const std::string id = rest.substr(0, slash);
        if (slash == std::string::npos || !is_safe_id(id)) {
            how["by"] = "dial";
            return error_reply(400, "bad_request", "the dial route needs /v1/connect/dial/<id>/<daemon path>");
        }
        const auto alias = w.current.dial.find(id);
        how["dial"] = id;
        // From here the request is a peer's, which also limits the recursion to one level, since
        // only the connect role reaches this branch. Rules for the connect role have already had
        // their turn on the original target.
        req.role = "peer";
        req.peer = alias == w.current.dial.end() ? id : alias->second;
        req.via = "dial";
        req.target = rest.substr(slash);
        return dispatch(req, w, how);
    }

    // With defaults off, whatever no rule matches gets the 404 below, so a test can insist on
    // scripting everything.
    if (w.current.defaults) {
        if (const route* r = w.routes.find(req)) {
            how["by"] = "default";
            how["route"] = r->name();
            reply answer = r->answer(req, w);
            // Merged last, so a key in the route's note replaces one of the same name set above.
            how.update(answer.note);
            return answer;
        }
    }
    how["by"] = "none";
    return error_reply(404, "not_found", "the stand-in has no answer for " + req.method() + " " + req.path());
}

}  // namespace standin
