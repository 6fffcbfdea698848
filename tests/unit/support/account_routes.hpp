// The table of account requests and what the allow-list makes of each: shared by the rule's test
// and the net test that proves no refused request reaches the daemon.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/account.hpp"

namespace vidovo {

using json = nlohmann::json;

// One request and the answer expected for it. A null body means that none was sent, which differs
// from an empty object: a status request passes with null and is refused with {}, while an invite
// passes with {} and is refused with null.
struct RouteCase {
    const char* method;
    std::string path;
    json body;
    const char* answer;  // "GET 15" / "POST 180" when it passes, else the refusal's text
};

// Puts both kinds of result into one string that can be compared with the case's answer. The
// method is taken from the returned route and not from the case, so "GeT" has to come back as
// "GET" to match "GET 15".
inline std::string outcome(const RouteCase& c) {
    auto route = check_account_request(c.method, c.path, c.body);
    if (!route) return route.error().text();
    return route->method + " " + std::to_string(route->timeout.count());
}

// An id one row expects to be refused for its 65 characters. It stands before the table because
// the table's initialiser reads it, and inline variables defined in this order are also
// initialised in it.
inline const std::string id65(65, 'a');
// Several rows fix which check wins or where a limit lies. DELETE on an unknown path with a query
// is refused for the query, not for the route. Methods match in any case, but "Deny" is a bad
// path. "/v1/account/pending" is forbidden, with a slash added it is a bad path, and
// "pending//deny" has a bad, empty id. A confirm of one or eight letters and digits passes; an
// empty one, one of nine or one with a hyphen does not. An unknown field in an invite is refused
// with or without a name.
inline const std::vector<RouteCase> route_cases = {
    {"get", "/v1/account/status", nullptr, "GET 15"},
    {"GeT", "/v1/account/pending", nullptr, "GET 15"},
    {"GET", "/v1/account/devices", nullptr, "GET 15"},
    {"get", "/v1/account/status", json::object(), "bad_request: this route takes no body"},
    {"GET", "/v1/account/status?x=1", nullptr, "bad_request: this route takes no query"},
    {"DELETE", "/v1/other?x", nullptr, "bad_request: this route takes no query"},
    {"GET", "/v1/account/invite", nullptr,
     "forbidden: RI Vidovo does not call GET /v1/account/invite on this computer"},
    {"put", "/v1/account/status", nullptr,
     "forbidden: RI Vidovo does not call PUT /v1/account/status on this computer"},
    {"POST", "/v1/account/pending", nullptr,
     "forbidden: RI Vidovo does not call POST /v1/account/pending on this computer"},
    {"POST", "/v1/account/status", nullptr,
     "forbidden: RI Vidovo does not call POST /v1/account/status on this computer"},
    {"GET", "/v1/account/status/", nullptr,
     "forbidden: RI Vidovo does not call GET /v1/account/status/ on this computer"},
    {"post", "/v1/account/invite", json::object(), "POST 180"},
    {"POST", "/v1/account/invite", {{"name", "Ana's laptop"}}, "POST 180"},
    {"POST", "/v1/account/invite", {{"name", 5}}, "bad_request: that is not a computer name"},
    {"POST", "/v1/account/invite", {{"name", "  "}}, "bad_request: that is not a computer name"},
    {"POST", "/v1/account/invite", {{"name", "x"}, {"role", "owner"}}, "bad_request: unknown field"},
    {"POST", "/v1/account/invite", {{"role", "owner"}}, "bad_request: unknown field"},
    {"POST", "/v1/account/invite", nullptr, "bad_request: the invite takes a name"},
    {"POST", "/v1/account/invite", json::array(), "bad_request: the invite takes a name"},
    {"POST", "/v1/account/pending/Ab_9-z/deny", nullptr, "POST 180"},
    {"POST", "/v1/account/pending/ab/deny", json::object(), "bad_request: this route takes no body"},
    {"POST", "/v1/account/pending/" + id65 + "/deny", nullptr, "bad_request: bad computer id"},
    {"POST", "/v1/account/pending//deny", nullptr, "bad_request: bad computer id"},
    {"POST", "/v1/account/pending/a.b/deny", nullptr, "bad_request: bad computer id"},
    {"POST", "/v1/account/pending/ab/approve/", {{"confirm", "AB12"}}, "bad_request: bad path"},
    {"POST", "/v1/account/pending/ab/Deny", nullptr, "bad_request: bad path"},
    {"POST", "/v1/account/pending/ab", nullptr, "bad_request: bad path"},
    {"POST", "/v1/account/pending/ab/", nullptr, "bad_request: bad path"},
    {"POST", "/v1/account/pending/", nullptr, "bad_request: bad path"},
    {"POST", "/v1/account/pending/ab/approve", {{"confirm", "AB12"}}, "POST 180"},
    {"POST", "/v1/account/pending/ab/approve", {{"confirm", "a"}}, "POST 180"},
    {"POST", "/v1/account/pending/ab/approve", {{"confirm", "abcd1234"}}, "POST 180"},
    {"POST",
     "/v1/account/pending/ab/approve",
     {{"confirm", "AB12"}, {"x", 1}},
     "bad_request: approving needs only the 4-character check"},
    {"POST",
     "/v1/account/pending/ab/approve",
     {{"confirm", "AB-2"}},
     "bad_request: approving needs only the 4-character check"},
    {"POST",
     "/v1/account/pending/ab/approve",
     {{"confirm", ""}},
     "bad_request: approving needs only the 4-character check"},
    {"POST",
     "/v1/account/pending/ab/approve",
     {{"confirm", "abcd12345"}},
     "bad_request: approving needs only the 4-character check"},
    {"POST",
     "/v1/account/pending/ab/approve",
     {{"confirm", 1234}},
     "bad_request: approving needs only the 4-character check"},
    {"POST",
     "/v1/account/pending/ab/approve",
     {{"check", "AB12"}},
     "bad_request: approving needs only the 4-character check"},
    {"POST", "/v1/account/pending/ab/approve", nullptr, "bad_request: approving needs the 4-character check"},
    {"POST", "/v1/account/pending/ab/approve", "AB12", "bad_request: approving needs the 4-character check"},
};

// Tells the two kinds of answer apart by the colon: a refusal has one after its code, as in
// "forbidden: ...", while "POST 180" has none. A new row has to keep to this, or it would be
// counted on the wrong side.
inline bool passes(const RouteCase& c) { return std::string(c.answer).find(':') == std::string::npos; }

}  // namespace vidovo
