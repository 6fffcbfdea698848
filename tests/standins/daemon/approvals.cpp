// Approval requests that wait on a daemon, and the decisions on them. Each listener (or computer
// dialled) has its own list, from the scenario's "approvals". A decision is checked as a daemon of
// the account would check it: a version-2 signature (made by an approver key) with Ed25519 against
// the approver public keys the scenario registers, a version-3 signature against the one this
// computer's daemon hands out from /v1/account/sign-approval. Every verdict is logged ("approval"
// and "sign_approval" entries), so a test sees what was verified and what was refused.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "standin.hpp"

namespace standin {

namespace {

constexpr std::int64_t freshness_s = 300;
constexpr std::uint64_t longest_lifetime_s = 365 * 86400;  // keeps the times of a round within the clock's range

// The key with which the local daemon signs version-3 decisions; any fixed key will do.
struct v3_key {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pub{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    v3_key() {
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        const std::string label = "zv-standin-daemon version-3 approval key";
        crypto_hash_sha256(seed.data(), reinterpret_cast<const unsigned char*>(label.data()), label.size());
        crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
    }
};

const v3_key& local_key() {
    static const v3_key key;
    return key;
}

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string text_in(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

// The SHA-256 of caller, scope, endpoint and summary joined by line feeds, as both sides compute it.
std::string entry_digest(const json& entry) {
    const std::string text = text_in(entry, "caller") + "\n" + text_in(entry, "scope") + "\n" +
                             text_in(entry, "endpoint") + "\n" + text_in(entry, "summary");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return hex_of(digest, sizeof digest);
}

std::string v3_text(const std::string& device, const std::string& id, const std::string& decision, std::int64_t ts) {
    return "zv-approval-v3|" + device + "|" + id + "|" + decision + "|" + std::to_string(ts);
}

bool verify(const std::string& sig, const std::string& text, const unsigned char* pub) {
    return sig.size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), text.size(), pub) == 0;
}

// Whose list a request reads: "local" for this computer's daemon, else the peer's name.
std::string book_key(const request_view& req) { return req.role == "peer" ? req.peer : "local"; }

// The peer that answers for a dialled device id.
std::string peer_of(const world& w, const std::string& device) {
    const auto alias = w.current.dial.find(device);
    return alias == w.current.dial.end() ? device : alias->second;
}

// The waiting entry `id` of `key`'s list (decided entries are gone from it), or null.
const json* waiting_entry(const world& w, const std::string& key, const std::string& id) {
    const auto& book = w.current.approvals;
    const auto list = book.lists.find(key);
    if (list == book.lists.end() || !list->second.is_array()) return nullptr;
    const auto decided = book.decided.find(key);
    if (decided != book.decided.end() && decided->second.contains(id)) return nullptr;
    for (const auto& entry : list->second)
        if (entry.is_object() && entry.contains("id") && entry["id"] == id) return &entry;
    return nullptr;
}

// An entry as it is listed now: one with a lifetime gets the times of its current round, as a
// program that asks again at once each time its request was refused for want of an answer.
json as_listed(const json& entry, std::chrono::system_clock::time_point set_at) {
    if (!entry.is_object() || !entry.contains("lifetime_s")) return entry;
    const std::chrono::seconds lifetime(entry["lifetime_s"].get<std::int64_t>());
    const auto rounds = (std::chrono::system_clock::now() - set_at) / lifetime;
    const auto asked = set_at + std::max<decltype(rounds)>(rounds, 0) * lifetime;
    json out = entry;
    out.erase("lifetime_s");
    out["created_at"] = utc_text(std::chrono::system_clock::to_time_t(asked));
    out["expires_at"] = utc_text(std::chrono::system_clock::to_time_t(asked + lifetime));
    return out;
}

reply list_approvals(const request_view& req, world& w) {
    const auto& book = w.current.approvals;
    const std::string key = book_key(req);
    json out = json::array();
    const auto list = book.lists.find(key);
    if (list == book.lists.end()) return json_reply(200, out);
    const auto decided = book.decided.find(key);
    for (const auto& entry : list->second) {
        const bool gone = decided != book.decided.end() && entry.is_object() && entry.contains("id") &&
                          entry["id"].is_string() && decided->second.contains(entry["id"].get<std::string>());
        if (!gone) out.push_back(as_listed(entry, book.set_at));
    }
    return json_reply(200, out);
}

// The checked parts of a decision body; `problem` says why it is not one.
struct decision_form {
    std::string decision;
    bool remember = false;
    int version = 0;  // 0: unsigned
    std::int64_t ts = 0;
    std::string sig;  // the raw 64 bytes
    std::string problem;
};

decision_form read_decision(const std::string& text) {
    decision_form f;
    const auto refuse = [&f](const char* why) {
        f.problem = why;
        return f;
    };
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object()) return refuse("the decision must be a JSON object");
    f.decision = text_in(body, "decision");
    if (f.decision != "approve" && f.decision != "deny") return refuse("decision must be approve or deny");
    if (!body.contains("remember") || !body["remember"].is_boolean()) return refuse("remember must be a boolean");
    f.remember = body["remember"].get<bool>();
    if (!body.contains("v")) {
        if (body.contains("ts") || body.contains("sig")) return refuse("a signature needs its version");
        return f;
    }
    const json& v = body["v"];
    if (!v.is_number_integer() || (v.get<std::int64_t>() != 2 && v.get<std::int64_t>() != 3))
        return refuse("unknown signature version");
    f.version = static_cast<int>(v.get<std::int64_t>());
    if (!body.contains("ts") || !body["ts"].is_number_integer()) return refuse("ts must be a whole number");
    f.ts = body["ts"].get<std::int64_t>();
    const auto sig = base64_decode(text_in(body, "sig"));
    if (!sig || sig->size() != crypto_sign_BYTES) return refuse("sig must be 64 bytes in Base64");
    f.sig = *sig;
    if (f.version == 3 && f.remember) return refuse("a version-3 decision never remembers");
    return f;
}

// Which approver key (its place in the scenario's list) made a version-2 signature; -1 for none.
int v2_signer(const request_view& req, const world& w, const std::string& id, const decision_form& f,
              const json& entry) {
    // The target exactly as the client typed it: the address it reached this listener on.
    const std::string target = req.listener.endpoint.address().to_string();
    const std::string text = "zv-approval-v2|" + target + "|" + id + "|" + f.decision + "|" +
                             (f.remember ? "true" : "false") + "|" + std::to_string(f.ts) + "|" + entry_digest(entry);
    const auto& keys = w.current.approvals.approvers;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (verify(f.sig, text, reinterpret_cast<const unsigned char*>(keys[i].data()))) return static_cast<int>(i);
    return -1;
}

// Whether this computer's daemon signed this decision for the peer that received it (under any
// id that the scenario dials it by).
bool v3_valid(const request_view& req, const world& w, const std::string& id, const decision_form& f) {
    std::vector<std::string> names = {req.peer};
    for (const auto& [dialled, peer] : w.current.dial)
        if (peer == req.peer) names.push_back(dialled);
    for (const auto& device : names)
        if (verify(f.sig, v3_text(device, id, f.decision, f.ts), local_key().pub.data())) return true;
    return false;
}

reply decide(const request_view& req, world& w) {
    const std::string key = book_key(req);
    const std::string path = req.path();
    const std::string id = path.substr(path.rfind('/') + 1);
    json note = {{"kind", "approval"}, {"peer", key}, {"id", id}};
    const auto verdict = [&](std::string what, reply r) {
        note["verdict"] = std::move(what);
        w.log.add(note);
        return r;
    };

    auto& book = w.current.approvals;
    const bool decided = book.decided[key].contains(id);
    const json* entry = waiting_entry(w, key, id);
    if (decided) return verdict("decided", error_reply(409, "conflict", "that request was decided already"));
    if (!entry) return verdict("unknown", error_reply(404, "not_found", "no request " + id + " is waiting here"));

    const decision_form f = read_decision(req.msg.body());
    note["decision"] = f.decision;
    note["remember"] = f.remember;
    note["version"] = f.version;
    if (!f.problem.empty()) return verdict("bad_request", error_reply(400, "bad_request", f.problem));
    if (f.version == 2) {
        const int signer = v2_signer(req, w, id, f, *entry);
        if (signer < 0) return verdict("bad_signature", error_reply(403, "forbidden", "bad approval signature"));
        note["approver"] = signer;
    }
    if (f.version == 3 && !v3_valid(req, w, id, f))
        return verdict("bad_signature", error_reply(403, "forbidden", "bad approval signature"));
    if (f.version != 0 && std::llabs(f.ts - now_s()) > freshness_s)
        return verdict("stale", error_reply(403, "forbidden", "the signature's time is too far from now"));

    book.decided[key].insert(id);
    json answer = {{"ok", true}, {"id", id}, {"decision", f.decision}, {"remember", f.remember}};
    answer["signature"] = f.version == 0 ? json(nullptr) : json("v" + std::to_string(f.version));
    return verdict("accepted", json_reply(200, answer));
}

// This computer's daemon signs a decision on a request waiting on another computer of the
// account (as if its owner had confirmed presence; a test scripts refusals with rules).
reply sign_approval(const request_view& req, world& w) {
    const json body = json::parse(req.msg.body(), nullptr, false);
    const std::string device = text_in(body, "device");
    const std::string id = text_in(body, "approval_id");
    const std::string decision = text_in(body, "decision");
    json note = {{"kind", "sign_approval"}, {"device", device}, {"approval_id", id}, {"decision", decision}};
    const auto verdict = [&](std::string what, reply r) {
        note["verdict"] = std::move(what);
        w.log.add(note);
        return r;
    };
    if (!is_safe_id(device) || !is_safe_id(id) || (decision != "approve" && decision != "deny"))
        return verdict("bad_request",
                       error_reply(400, "bad_request", "sign-approval takes a device, an approval_id and a decision"));
    if (!waiting_entry(w, peer_of(w, device), id))
        return verdict("unknown", error_reply(404, "not_found", "no request " + id + " is waiting on " + device));
    const std::int64_t ts = now_s();
    const std::string text = v3_text(device, id, decision, ts);
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(), local_key().secret.data());
    return verdict("signed", json_reply(200, {{"v", 3}, {"ts", ts}, {"sig", base64_encode(sig)}}));
}

}  // namespace

void add_approval_routes(router& routes) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    routes.add({"daemon", "GET", "/v1/approvals", false, list_approvals});
    routes.add({"daemon", "POST", "/v1/approvals/*", false, decide});
    routes.add({"local", "POST", "/v1/account/sign-approval", false, sign_approval});
}

approval_book approval_book_of(const json& v) {
    if (!v.is_object()) throw script_error("'approvals' must be a JSON object");
    approval_book book;
    book.set_at = std::chrono::system_clock::now();
    for (const auto& [key, value] : v.items()) {
        if (key == "lists") {
            if (!value.is_object()) throw script_error("'lists' in 'approvals' maps listener names to lists");
            for (const auto& [name, list] : value.items()) {
                if (!list.is_array()) throw script_error("'lists." + name + "' in 'approvals' must be a list");
                for (const auto& entry : list) {
                    if (!entry.is_object() || !entry.contains("lifetime_s")) continue;
                    const json& lifetime = entry["lifetime_s"];
                    if (!lifetime.is_number_unsigned() || lifetime.get<std::uint64_t>() == 0 ||
                        lifetime.get<std::uint64_t>() > longest_lifetime_s)
                        throw script_error("'lifetime_s' in 'lists." + name +
                                           "' must be a whole number of seconds, 1 to " +
                                           std::to_string(longest_lifetime_s));
                }
                book.lists[name] = list;
            }
        } else if (key == "approvers") {
            if (!value.is_array()) throw script_error("'approvers' in 'approvals' must be a list");
            for (const auto& text : value) {
                const auto pub = text.is_string() ? base64_decode(text.get<std::string>()) : std::nullopt;
                if (!pub || pub->size() != crypto_sign_PUBLICKEYBYTES)
                    throw script_error("each approver is a 32-byte public key in Base64");
                book.approvers.push_back(*pub);
            }
        } else {
            throw script_error("unknown key '" + key + "' in 'approvals'");
        }
    }
    return book;
}

}  // namespace standin
