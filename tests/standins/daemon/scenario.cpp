// Reading a test's scenario. Unknown keys are refused rather than ignored, so that a misspelt
// rule fails the test that wrote it instead of quietly answering something else.
#include <map>
#include <set>

#include "standin.hpp"

namespace standin {

namespace {

// Turns a JSON document into the scenario that requests are answered from. parse_scenario() checks
// the top-level keys and passes each part to its own reader; these rest on a few small helpers
// that check a value's type and throw script_error naming the place. Results are built up locally
// and returned by value, so a document is either read completely or refused by an exception, and
// no half-read scenario gets out. Keys that are left out keep the defaults of the struct being
// filled.
void check_keys(const json& obj, const std::set<std::string>& known, const std::string& where) {
    if (!obj.is_object()) throw script_error(where + " must be a JSON object");
    for (const auto& [key, value] : obj.items())
        if (!known.contains(key)) throw script_error("unknown key '" + key + "' in " + where);
}

std::string text_of(const json& obj, const std::string& key, const std::string& where) {
    // at() throws the JSON library's own exception when the key is missing. Optional keys are
    // therefore tested with contains() before any of these helpers is called, while required ones
    // such as a file's "path" rely on the throw.
    const auto& v = obj.at(key);
    if (!v.is_string()) throw script_error("'" + key + "' in " + where + " must be a text");
    return v.get<std::string>();
}

std::uint64_t count_of(const json& obj, const std::string& key, const std::string& where) {
    const auto& v = obj.at(key);
    // The parser marks only non-negative integers as unsigned, so 5 passes while -5, 5.0 and "5"
    // are refused.
    if (!v.is_number_unsigned()) throw script_error("'" + key + "' in " + where + " must be a whole number");
    return v.get<std::uint64_t>();
}

bool flag_of(const json& obj, const std::string& key, const std::string& where) {
    const auto& v = obj.at(key);
    if (!v.is_boolean()) throw script_error("'" + key + "' in " + where + " must be true or false");
    return v.get<bool>();
}

// For payloads that a JSON text cannot carry, such as bytes that are not valid UTF-8.
std::string bytes_of(const json& obj, const std::string& key, const std::string& where) {
    auto decoded = base64_decode(text_of(obj, key, where));
    if (!decoded) throw script_error("'" + key + "' in " + where + " is not Base64");
    return *decoded;
}

// Headers as {"name": "value"} or, for repeated or ordered fields, [["name", "value"], ...].
header_list headers_of(const json& v, const std::string& where) {
    header_list out;
    // The object form cannot hold two fields of one name that both survive parsing; the list form
    // below keeps duplicates and the order they were written in.
    if (v.is_object()) {
        for (const auto& [name, value] : v.items()) {
            if (!value.is_string()) throw script_error("header values in " + where + " must be texts");
            out.emplace_back(name, value.get<std::string>());
        }
        return out;
    }
    if (!v.is_array()) throw script_error("'headers' in " + where + " must be an object or a list of pairs");
    for (const auto& pair : v) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            throw script_error("each header in " + where + " must be a [name, value] pair of texts");
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
}

body_source file_of(const json& v, const std::string& where) {
    // A bare string is short for an object with only "path". Anything that is neither a string nor
    // an object is turned away by check_keys.
    if (v.is_string()) return file_body{v.get<std::string>()};
    check_keys(v, {"path", "offset", "length"}, where + " file");
    file_body f{text_of(v, "path", where)};
    if (v.contains("offset")) f.offset = count_of(v, "offset", where);
    if (v.contains("length")) f.length = count_of(v, "length", where);
    return f;
}

body_source repeat_of(const json& v, const std::string& where) {
    check_keys(v, {"text", "b64", "size"}, where + " repeat");
    repeat_body r;
    // "b64" takes precedence when both are given. With neither, text_of fails on the missing
    // "text", so a unit is always required.
    r.unit = v.contains("b64") ? bytes_of(v, "b64", where) : text_of(v, "text", where);
    // Repeating nothing would never add up to a size, so this is refused while reading and not
    // left to whoever produces the body.
    if (r.unit.empty()) throw script_error("the repeated unit in " + where + " is empty");
    r.size = count_of(v, "size", where);
    return r;
}

// Reads one step, which performs one action. The chain below takes the first action key it finds,
// and "fragment", "fill", "message" and "echo" only adjust an action. A step with adjustments but
// no action ends in the "does nothing" error.
ws_step step_of(const json& v, const std::string& where) {
    check_keys(v,
               {"text", "binary_b64", "binary_size", "fill", "lines", "message", "echo", "fragment", "close", "drop",
                "wait_ms", "await_message", "ping"},
               where);
    ws_step s;
    if (v.contains("fragment")) {
        s.fragment = count_of(v, "fragment", where);
        // Refused here, so that the mistake surfaces when the scenario is read and not in the
        // middle of a WebSocket session.
        if (*s.fragment < 8) throw script_error("'fragment' in " + where + " must be at least 8");
    }
    if (v.contains("text")) {
        s.what = ws_step::kind::text;
        s.data = text_of(v, "text", where);
    } else if (v.contains("binary_b64")) {
        s.what = ws_step::kind::binary;
        s.data = bytes_of(v, "binary_b64", where);
    } else if (v.contains("binary_size")) {
        s.what = ws_step::kind::binary;
        // Only the size and the fill byte are stored, so a scenario can ask for a huge message
        // without containing it.
        s.fill_size = count_of(v, "binary_size", where);
        // The mask keeps the low eight bits: 255 stays 255 and 256 becomes 0.
        if (v.contains("fill")) s.fill = static_cast<unsigned char>(count_of(v, "fill", where) & 0xff);
    } else if (v.contains("lines")) {
        s.what = ws_step::kind::lines;
        s.lines = count_of(v, "lines", where);
        if (v.contains("message")) s.message = count_of(v, "message", where);
        // Tested outside the contains() check, so it holds for the default as well as for a given
        // value.
        if (s.message == 0) throw script_error("'message' in " + where + " must be at least 1");
        // Whether this is allowed depends on the script's own echo, which a single step cannot
        // see; websocket_of checks it once all the steps are read.
        if (v.contains("echo")) s.echo_between = flag_of(v, "echo", where);
    } else if (v.contains("close")) {
        s.what = ws_step::kind::close;
        const auto& c = v.at("close");
        if (c.is_object()) {
            check_keys(c, {"code", "reason"}, where + " close");
            if (c.contains("code")) s.code = static_cast<std::uint16_t>(count_of(c, "code", where));
            if (c.contains("reason")) s.data = text_of(c, "reason", where);
        } else if (c != true) {
            // A plain false ends up here too, because a step has to do something. The object form
            // may be empty, which keeps the default code and reason.
            throw script_error("'close' in " + where + " must be true or {code, reason}");
        }
    } else if (v.contains("drop")) {
        // The presence of the key is what counts, here and for "await_message"; the value is not
        // looked at.
        s.what = ws_step::kind::drop;
    } else if (v.contains("wait_ms")) {
        s.what = ws_step::kind::wait;
        s.wait = millis(count_of(v, "wait_ms", where));
    } else if (v.contains("await_message")) {
        s.what = ws_step::kind::await_message;
    } else if (v.contains("ping")) {
        s.what = ws_step::kind::ping;
        s.data = text_of(v, "ping", where);
    } else {
        throw script_error(where + " does nothing");
    }
    return s;
}

ws_script websocket_of(const json& v, const std::string& where) {
    ws_script ws;
    // A bare true asks for a WebSocket with the default script. A false is no object, so
    // check_keys refuses it on the next line.
    if (v == true) return ws;
    check_keys(v, {"headers", "steps", "echo", "cat", "deaf", "prompt"}, where);
    if (v.contains("headers")) ws.headers = headers_of(v.at("headers"), where);
    if (v.contains("echo")) ws.echo = flag_of(v, "echo", where);
    if (v.contains("deaf")) ws.deaf = flag_of(v, "deaf", where);
    if (v.contains("steps")) {
        if (!v.at("steps").is_array()) throw script_error("'steps' in " + where + " must be a list");
        for (std::size_t i = 0; i < v.at("steps").size(); ++i)
            ws.steps.push_back(step_of(v.at("steps")[i], where + " step " + std::to_string(i)));
    }
    // Runs after both the steps and the script's echo are known, whatever order the keys have in
    // the document. "cat" is looked up in the JSON because ws.cat is not filled until further
    // down.
    for (const auto& step : ws.steps)
        if (step.echo_between && (!ws.echo || v.contains("cat")))
            throw script_error("'echo' on the lines of " + where + " needs the script's echo");
    if (v.contains("prompt")) {
        // A prompt belongs to a script that echoes its input like a terminal, so it excludes both
        // "cat" and a disabled echo. Testing ws.echo and not the key lets the default count.
        if (v.contains("cat") || !ws.echo)
            throw script_error("'prompt' in " + where + " echoes as a terminal: not with 'cat' or without the echo");
        ws.prompt = text_of(v, "prompt", where);
    }
    if (v.contains("cat")) {
        ws.cat = count_of(v, "cat", where);
        if (*ws.cat == 0) throw script_error("'cat' in " + where + " must be at least 1");
        // A step that waits for a message could never finish while nothing is being read, so the
        // combination is refused up front and a test does not hang on it.
        for (const auto& step : ws.steps)
            if (step.what == ws_step::kind::await_message)
                throw script_error("'cat' in " + where + " reads nothing during the steps: no 'await_message'");
    }
    return ws;
}

// Each condition is optional and an absent one stays unset, which rule_matches takes as
// "anything". Only "reply" is required, so a rule consisting of just that answers every request
// that gets as far as it.
rule rule_of(const json& v, const std::string& where) {
    check_keys(v, {"role", "peer", "via", "method", "path", "target", "upgrade", "times", "reply"}, where);
    rule r;
    if (v.contains("role")) {
        r.role = text_of(v, "role", where);
        // Checked against the fixed set because a misspelt role would otherwise give a rule that
        // silently never matches. The same goes for "via" below.
        if (*r.role != "local" && *r.role != "connect" && *r.role != "peer")
            throw script_error("'role' in " + where + " must be local, connect or peer");
    }
    if (v.contains("peer")) r.peer = text_of(v, "peer", where);
    if (v.contains("via")) {
        r.via = text_of(v, "via", where);
        if (*r.via != "direct" && *r.via != "dial") throw script_error("'via' in " + where + " must be direct or dial");
    }
    if (v.contains("method")) r.method = text_of(v, "method", where);
    if (v.contains("path")) r.path = text_of(v, "path", where);
    if (v.contains("target")) r.target = text_of(v, "target", where);
    if (v.contains("upgrade")) r.upgrade = flag_of(v, "upgrade", where);
    // Zero is accepted and makes a rule that never matches, since its hits already equal the
    // limit.
    if (v.contains("times")) r.times = count_of(v, "times", where);
    if (!v.contains("reply")) throw script_error(where + " has no 'reply'");
    r.answer = parse_reply(v.at("reply"));
    return r;
}

file_settings files_of(const json& v) {
    const std::string where = "'files'";
    check_keys(v, {"home", "approval_timeout_s", "chunk_size", "stat_blake3"}, where);
    file_settings f;
    if (v.contains("home")) {
        f.home = text_of(v, "home", where);
        // A relative path would depend on the directory the process was started in.
        if (!f.home->starts_with('/')) throw script_error("'home' in " + where + " must be an absolute path");
    }
    if (v.contains("approval_timeout_s")) f.approval_timeout_s = count_of(v, "approval_timeout_s", where);
    if (v.contains("chunk_size")) f.chunk_size = count_of(v, "chunk_size", where);
    if (v.contains("stat_blake3")) f.stat_blake3 = flag_of(v, "stat_blake3", where);
    return f;
}

std::map<std::string, capture> captures_of(const json& v) {
    if (!v.is_object()) throw script_error("'captures' must be a JSON object");
    std::map<std::string, capture> out;
    for (const auto& [id, spec] : v.items()) {
        const std::string where = "capture '" + id + "'";
        check_keys(spec, {"mime", "b64", "size"}, where);
        capture c;
        // A null counts as no MIME type, the same as leaving the key out.
        if (spec.contains("mime") && !spec.at("mime").is_null()) c.mime = text_of(spec, "mime", where);
        // The two are compared as booleans, so this catches both given as well as neither given.
        if (spec.contains("b64") == spec.contains("size")) throw script_error(where + " needs one of b64 and size");
        if (spec.contains("b64")) {
            c.body = bytes_body{bytes_of(spec, "b64", where)};
        } else {
            // Every byte value in turn, so that a shifted or dropped byte shows.
            std::string unit(256, '\0');
            // Places each value at its own index, 0 to 255. The string is sized beforehand because
            // the unit contains a zero byte and cannot be written as a C string.
            for (int i = 0; i < 256; ++i) unit[static_cast<std::size_t>(i)] = static_cast<char>(i);
            c.body = repeat_body{unit, count_of(spec, "size", where)};
        }
        out.emplace(id, std::move(c));
    }
    return out;
}

// Which fault kinds make sense on which route; a kind given elsewhere is a test's mistake.
const std::map<std::string, std::set<std::string>> route_only_faults = {
    {"wrong_range", {"get"}},     {"plain", {"get"}},
    {"changed", {"stat", "get"}}, {"wrong_digest", {"finish", "stat"}},
    {"null_blake3", {"stat"}},    {"lost_session", {"chunk", "finish"}},
};
// Together with the table above this is the full list of fault kinds. fault_of looks in the table
// first, so a kind entered in both places would still be limited to the routes named there.
const std::set<std::string> any_route_faults = {"stall", "reset", "short", "long", "relay_only"};
// The route names that fault_of accepts. A route used in the table above must be here as well, or
// its faults could not be reached.
const std::set<std::string> fault_routes = {"policy", "upload_start", "chunk",    "finish",
                                            "stat",   "get",          "captures", "list"};

// A fault is an error answer ("status"), a misbehaviour ("fault") or just a delay. The first two
// exclude each other, while "delay_ms" may go with either or stand alone.
fault fault_of(const json& v, const std::string& where) {
    check_keys(v,
               {"route", "index", "after", "times", "peer", "status", "error", "message", "json", "fault", "delay_ms"},
               where);
    fault f;
    if (!v.contains("route")) throw script_error(where + " names no 'route'");
    f.route = text_of(v, "route", where);
    if (!fault_routes.contains(f.route)) throw script_error("'route' in " + where + " is not a file route");
    if (v.contains("index")) {
        if (f.route != "chunk" && f.route != "get")
            throw script_error("'index' in " + where + " is for chunk and get only");
        f.index = count_of(v, "index", where);
    }
    if (v.contains("after")) f.after = count_of(v, "after", where);
    if (v.contains("times")) f.times = count_of(v, "times", where);
    if (v.contains("peer")) f.peer = text_of(v, "peer", where);
    if (v.contains("delay_ms")) f.delay = millis(count_of(v, "delay_ms", where));
    // The texts and the JSON body are read only inside this branch. Given without a status they
    // raise an error, so they are not dropped unnoticed.
    if (v.contains("status")) {
        f.status = static_cast<unsigned>(count_of(v, "status", where));
        if (*f.status < 100 || *f.status > 999) throw script_error("'status' in " + where + " must be 100 to 999");
        if (v.contains("error")) f.error = text_of(v, "error", where);
        if (v.contains("message")) f.message = text_of(v, "message", where);
        if (v.contains("json")) f.body = v.at("json");
    } else if (v.contains("error") || v.contains("message") || v.contains("json")) {
        throw script_error(where + ": 'error', 'message' and 'json' go with 'status'");
    }
    if (v.contains("fault")) {
        if (f.status) throw script_error(where + " is either a 'status' or a 'fault'");
        f.kind = text_of(v, "fault", where);
        // "wrong_range" on the route "chunk" is found in the table, but its set holds only "get",
        // so it is refused. "stall" is not in the table but is in any_route_faults, so it passes
        // on every route.
        const auto only = route_only_faults.find(f.kind);
        if (only == route_only_faults.end() && !any_route_faults.contains(f.kind))
            throw script_error("unknown fault '" + f.kind + "' in " + where);
        if (only != route_only_faults.end() && !only->second.contains(f.route))
            throw script_error("fault '" + f.kind + "' does not apply to the route " + f.route + " in " + where);
    }
    // Looks for the key and not for a non-zero delay, so an explicit "delay_ms" of 0 is accepted
    // as a fault that changes nothing.
    if (!f.status && f.kind.empty() && !v.contains("delay_ms"))
        throw script_error(where + " does nothing: give 'status', 'fault' or 'delay_ms'");
    return f;
}

}  // namespace

std::vector<fault> parse_faults(const json& list) {
    if (!list.is_array()) throw script_error("'faults' must be a list");
    std::vector<fault> out;
    // Faults are numbered from 0 in error messages, as rules and WebSocket steps are, and they
    // keep the order of the list.
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(fault_of(list[i], "fault " + std::to_string(i)));
    return out;
}

// Reads a reply in three parts: the head, at most one body, and at most one special mode. Bodies
// and modes are counted as they are read and judged afterwards, so a conflict is reported
// whichever keys cause it.
reply parse_reply(const json& v) {
    const std::string where = "reply";
    check_keys(v, {"status",      "reason",        "headers",       "raw_headers",    "raw_headers_b64",
                   "raw_head",    "raw_head_b64",  "json",          "text",           "body_b64",
                   "file",        "repeat",        "content_type",  "content_length", "chunked",
                   "cut_body_at", "delay_head_ms", "delay_body_ms", "silent",         "close",
                   "reset",       "close_after",   "websocket"},
               where);
    reply r;
    if (v.contains("status")) {
        r.status = static_cast<unsigned>(count_of(v, "status", where));
        if (r.status < 100 || r.status > 999) throw script_error("'status' must be 100 to 999");
    }
    if (v.contains("reason")) r.reason = text_of(v, "reason", where);
    if (v.contains("headers")) r.headers = headers_of(v.at("headers"), where);
    if (v.contains("raw_headers")) r.raw_headers = text_of(v, "raw_headers", where);
    // Appended, so both forms can be combined, with the text first and the decoded bytes after it.
    // For "raw_head" below, the Base64 form replaces the text instead.
    if (v.contains("raw_headers_b64")) r.raw_headers += bytes_of(v, "raw_headers_b64", where);
    if (v.contains("raw_head")) r.raw_head = text_of(v, "raw_head", where);
    if (v.contains("raw_head_b64")) r.raw_head = bytes_of(v, "raw_head_b64", where);

    int bodies = 0;
    if (v.contains("json")) {
        ++bodies;
        r.body = bytes_body{v.at("json").dump()};
        // "json" and "text" bring their own content type; the other three bodies leave the reply's
        // default as it was.
        r.content_type = "application/json";
    }
    if (v.contains("text")) {
        ++bodies;
        r.body = bytes_body{text_of(v, "text", where)};
        r.content_type = "text/plain; charset=utf-8";
    }
    if (v.contains("body_b64")) {
        ++bodies;
        r.body = bytes_body{bytes_of(v, "body_b64", where)};
    }
    if (v.contains("file")) {
        ++bodies;
        r.body = file_of(v.at("file"), where);
    }
    if (v.contains("repeat")) {
        ++bodies;
        r.body = repeat_of(v.at("repeat"), where);
    }
    if (bodies > 1) throw script_error("a reply has one body: json, text, body_b64, file or repeat");
    // Has to come after the bodies, so that an explicit type overrides the one that "json" or
    // "text" set. A null removes the type altogether, which differs from leaving the key out.
    if (v.contains("content_type")) {
        const auto& ct = v.at("content_type");
        if (ct.is_null())
            r.content_type.reset();
        else
            r.content_type = text_of(v, "content_type", where);
    }
    if (v.contains("content_length")) r.content_length = flag_of(v, "content_length", where);
    if (v.contains("chunked")) r.chunked = flag_of(v, "chunked", where);
    if (v.contains("cut_body_at")) r.cut_body_at = count_of(v, "cut_body_at", where);
    if (v.contains("delay_head_ms")) r.delay_head = millis(count_of(v, "delay_head_ms", where));
    if (v.contains("delay_body_ms")) r.delay_body = millis(count_of(v, "delay_body_ms", where));
    if (v.contains("close_after")) r.close_after = flag_of(v, "close_after", where);

    int modes = 0;
    for (const auto& [key, how] : {std::pair{"silent", reply::mode::silent}, std::pair{"close", reply::mode::close},
                                   std::pair{"reset", reply::mode::reset}}) {
        // A flag set to false counts as not given, so {"silent": false, "close": true} has one
        // mode and is accepted.
        if (v.contains(key) && flag_of(v, key, where)) {
            ++modes;
            r.how = how;
        }
    }
    if (v.contains("websocket")) {
        // Here the key alone counts as a mode, since its value is the script and not a flag.
        ++modes;
        r.how = reply::mode::websocket;
        r.ws = websocket_of(v.at("websocket"), "websocket");
    }
    if (modes > 1) throw script_error("a reply is at most one of silent, close, reset and websocket");
    return r;
}

scenario parse_scenario(const json& doc) {
    check_keys(doc,
               {"defaults", "self", "devices", "dial", "rules", "files", "captures", "faults", "stream", "approvals"},
               "the scenario");
    scenario s;
    // The document is kept as given beside the parsed form.
    s.document = doc;
    if (doc.contains("defaults")) s.defaults = flag_of(doc, "defaults", "the scenario");
    if (doc.contains("self")) {
        const auto& self = doc.at("self");
        check_keys(self, {"id", "name", "account_id"}, "'self'");
        if (self.contains("id")) s.self_id = text_of(self, "id", "'self'");
        if (self.contains("name")) s.self_name = text_of(self, "name", "'self'");
        if (self.contains("account_id")) s.account_id = text_of(self, "account_id", "'self'");
    }
    if (doc.contains("devices")) {
        if (!doc.at("devices").is_array()) throw script_error("'devices' must be a list");
        // Stored as raw JSON with its entries unchecked. The built-in devices route sends it out
        // as it stands, so a test can also script odd or incomplete entries.
        s.devices = doc.at("devices");
    }
    if (doc.contains("dial")) {
        const auto& dial = doc.at("dial");
        if (!dial.is_object()) throw script_error("'dial' must be a JSON object");
        for (const auto& [id, peer] : dial.items()) {
            if (!peer.is_string()) throw script_error("'dial' maps ids to peer names (texts)");
            // Maps an id in a dial path to the peer that should answer for it. The name is not
            // compared with the listeners, and dispatch() uses an unmapped id as the peer name
            // itself.
            s.dial[id] = peer.get<std::string>();
        }
    }
    if (doc.contains("rules")) {
        if (!doc.at("rules").is_array()) throw script_error("'rules' must be a list");
        // The order of the list is kept because dispatch() takes the first rule that matches, so
        // narrower rules belong before broader ones.
        for (std::size_t i = 0; i < doc.at("rules").size(); ++i)
            s.rules.push_back(rule_of(doc.at("rules")[i], "rule " + std::to_string(i)));
    }
    if (doc.contains("files")) s.files = files_of(doc.at("files"));
    if (doc.contains("captures")) s.captures = captures_of(doc.at("captures"));
    if (doc.contains("faults")) s.faults = parse_faults(doc.at("faults"));
    if (doc.contains("stream")) s.stream = stream_host_of(doc.at("stream"));
    if (doc.contains("approvals")) s.approvals = approval_book_of(doc.at("approvals"));
    return s;
}

}  // namespace standin
