// Faults a test injects into the built-in file routes: which request a fault picks, and the
// answers that replace or bend the route's own.
#include <sys/stat.h>

#include "standin.hpp"

namespace standin {

namespace {

bool fault_matches(const fault& f, const request_view& req, const std::string& route,
                   std::optional<std::uint64_t> index) {
    if (f.route != route) return false;
    if (f.index && f.index != index) return false;
    if (f.peer && (req.role != "peer" || *f.peer != req.peer)) return false;
    return true;
}

// The length the answer states for its body, as write_reply will compute it.
std::uint64_t stated_size(const body_source& body) {
    if (const auto* b = std::get_if<bytes_body>(&body)) return b->data.size();
    if (const auto* r = std::get_if<repeat_body>(&body)) return r->size;
    const auto& f = std::get<file_body>(body);
    struct stat st {};
    std::uint64_t from_file = 0;
    if (::stat(f.path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > f.offset) {
        from_file = static_cast<std::uint64_t>(st.st_size) - f.offset;
        if (f.length) from_file = std::min(from_file, *f.length);
    }
    return from_file + f.tail.size();
}

}  // namespace

const fault* pick_fault(world& w, const request_view& req, const std::string& route,
                        std::optional<std::uint64_t> index) {
    // Every fault that matches counts the request, so each one's "after" reads as "let that
    // many such requests pass", whatever the faults before it did.
    fault* chosen = nullptr;
    for (auto& f : w.current.faults) {
        if (!fault_matches(f, req, route, index)) continue;
        const std::uint64_t seen = f.seen++;
        const bool live = f.times == 0 || f.fired < f.times;
        if (!chosen && seen >= f.after && live) {
            ++f.fired;
            chosen = &f;
        }
    }
    return chosen;
}

std::optional<reply> fault_instead(const fault& f) {
    if (f.status) {
        if (f.body) return json_reply(*f.status, *f.body);
        return error_reply(*f.status, f.error.value_or("fault"),
                           f.message.value_or("the stand-in was told to fail this request"));
    }
    reply r;
    if (f.kind == "relay_only") return error_reply(502, "relay_only", "only a relay path");
    if (f.kind == "stall") {
        r.how = reply::mode::silent;
        return r;
    }
    if (f.kind == "reset") {
        r.how = reply::mode::reset;
        return r;
    }
    return std::nullopt;
}

void fault_after(const fault& f, reply& r) {
    if (f.kind == "short") {
        // The head states the whole length; one byte less arrives before the connection closes.
        const std::uint64_t size = stated_size(r.body);
        r.cut_body_at = size == 0 ? 0 : size - 1;
    } else if (f.kind == "long") {
        if (auto* b = std::get_if<bytes_body>(&r.body))
            b->data += 'x';
        else if (auto* p = std::get_if<repeat_body>(&r.body))
            ++p->size;
        else
            std::get<file_body>(r.body).tail += 'x';
    }
}

}  // namespace standin
