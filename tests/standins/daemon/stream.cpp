// The stream host of other computers: its status, its pairing request (which a test may hold, as
// an owner who has not approved yet, until it releases it through the control endpoint), and its
// list of paired viewers. The list lives in the scenario, so a new scenario starts it afresh.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "standin.hpp"

namespace standin {

namespace {

// A missing key, a non-string value and a body that is not an object all come back as nothing, so
// callers need one test. The checks run in this order because a const lookup of an absent key is
// not allowed.
std::optional<std::string> text_in(const json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
}

bool is_pin(const std::string& pin) {
    return pin.size() == 4 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strict percent decoding of a query value ("+" stays "+"); nothing when an escape is broken.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%41" i is 1 and 1 + 2 is below 4, while "%4"
        // fails with 0 + 2 >= 2. They are checked before std::stoi, which would also take a sign
        // or a space, or throw.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// Adds the viewer to the list and answers as a host that accepted the PIN.
reply accept_pairing(world& w, const std::string& name, const std::optional<std::string>& client_id) {
    auto& host = w.current.stream;
    char uuid[40];
    // Counted up before use, so the first id ends in 000000000001. Deleting a viewer does not
    // lower the counter, so its number is not handed out again under the same scenario.
    std::snprintf(uuid, sizeof uuid, "5e7a1d00-0000-4000-8000-%012llu", static_cast<unsigned long long>(++host.issued));
    json entry = {{"name", name}, {"uuid", uuid}};
    if (client_id) entry["client_id"] = *client_id;
    host.clients.push_back(entry);
    return json_reply(200, {{"ok", true}, {"uuid", uuid}});
}

reply pair_request(const request_view& req, world& w) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is no object;
    // text_in then finds nothing and the request gets the 400 below.
    const json body = json::parse(req.msg.body(), nullptr, false);
    const auto pin = text_in(body, "pin");
    const auto name = text_in(body, "name");
    if (!pin || !is_pin(*pin) || !name || name->empty())
        return error_reply(400, "bad_request", "a pairing needs a four-digit pin and a name");
    const auto client_id = text_in(body, "client_id");
    if (!w.current.stream.hold) return accept_pairing(w, *name, client_id);

    auto held = std::make_shared<held_pairing>(w.exec);
    // Shared ownership: this list lets release_pairings reach the request, and the copy in the
    // lambda keeps the timer alive after that list is cleared.
    w.held_pairings.push_back(held);
    reply r;
    // The name and client id are copied because the coroutine runs after this function has
    // returned. The captures live in the lambda object, so `later` must outlast the coroutine it
    // starts.
    r.later = [held, &w, name = *name, client_id]() -> asio::awaitable<reply> {
        // The timer is set to the end of time, so cancelling it is what ends the wait; as_tuple
        // hands back the resulting error as a value instead of throwing.
        co_await held->release.async_wait(asio::as_tuple(asio::use_awaitable));
        if (held->answer) co_return *held->answer;
        // The viewer is added only now, to the scenario in force at the release rather than at the
        // request.
        co_return accept_pairing(w, name, client_id);
    };
    return r;
}

reply delete_client(const request_view& req, world& w) {
    const std::string path = req.path();
    const std::string uuid = path.substr(path.rfind('/') + 1);
    std::optional<std::string> name;
    // The name is everything after "?name=" (six characters), so "?name=Living%20Room" gives
    // "Living Room". Without it the id alone decides.
    if (const auto q = req.target.find("?name="); q != std::string::npos) {
        name = percent_decode(std::string_view(req.target).substr(q + 6));
        if (!name) return error_reply(400, "bad_request", "a bad percent escape in the name");
    }
    auto& clients = w.current.stream.clients;
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if ((*it)["uuid"] != uuid) continue;
        if (name && (*it)["name"] != *name) return error_reply(409, "conflict", "that entry belongs to another name");
        clients.erase(it);
        return json_reply(200, {{"ok", true}});
    }
    return error_reply(404, "not_found", "no paired viewer " + uuid);
}

}  // namespace

void add_stream_routes(router& routes) {
    routes.add({"peer", "GET", "/v1/stream/status", false, [](const request_view&, world& w) {
                    const auto& host = w.current.stream;
                    return json_reply(
                        200,
                        {{"state", "running"}, {"bind_mode", host.bind_mode}, {"bind_address", host.bind_address}});
                }});
    routes.add({"peer", "POST", "/v1/stream/pair", false, pair_request});
    routes.add({"peer", "GET", "/v1/stream/clients", false, [](const request_view&, world& w) {
                    return json_reply(200, {{"clients", w.current.stream.clients}});
                }});
    routes.add({"peer", "DELETE", "/v1/stream/clients/*", false, delete_client});
}

json release_pairings(const json& cmd, world& w) {
    std::optional<reply> answer;
    // Parsed before any request is touched, so a reply that throws here leaves them all held.
    if (cmd.contains("reply")) answer = parse_reply(cmd["reply"]);
    const std::size_t released = w.held_pairings.size();
    for (auto& held : w.held_pairings) {
        // Set before the cancel, since the woken coroutine reads it to choose between this reply
        // and a normal acceptance.
        held->answer = answer;
        held->release.cancel();
    }
    w.held_pairings.clear();
    return {{"ok", true}, {"released", released}};
}

stream_host stream_host_of(const json& v) {
    if (!v.is_object()) throw script_error("'stream' must be a JSON object");
    stream_host host;
    for (const auto& [key, value] : v.items()) {
        if (key == "bind_mode" || key == "bind_address") {
            if (!value.is_string() && !value.is_null()) throw script_error("'" + key + "' in 'stream' must be a text");
            (key == "bind_mode" ? host.bind_mode : host.bind_address) = value;
        } else if (key == "clients") {
            if (!value.is_array()) throw script_error("'clients' in 'stream' must be a list");
            host.clients = value;
        } else if (key == "hold") {
            if (!value.is_boolean()) throw script_error("'hold' in 'stream' must be true or false");
            host.hold = value.get<bool>();
        } else {
            // Refusing unknown keys makes a misspelt setting fail loudly instead of leaving its
            // default in place.
            throw script_error("unknown key '" + key + "' in 'stream'");
        }
    }
    return host;
}

}  // namespace standin
