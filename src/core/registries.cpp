/*
 * Keeps three process-wide stores, each behind its own mutex: stream viewers by process id, helper
 * sessions by counter id, and one sign-in slot. Callers never get a reference into a store; they
 * get copies, or the entry itself moved out, and whoever takes an entry then owns it. A start
 * token tells two viewers that had the same process id apart, so late cleanup for one start cannot
 * touch the next. The exit walk signals entries in place and leaves them registered.
 */
#include "core/registries.hpp"

#include <signal.h>

#include <map>
#include <mutex>

namespace vidovo {
namespace {

struct StreamProcs {
    std::mutex mutex;
    std::map<std::uint32_t, StreamProc> map;
    // Raised before use and shared by all pids, so the first token is 1 and the default 0 of a
    // `StreamProc` matches no registered start.
    std::uint64_t next_token = 0;
};
struct HelperSessions {
    std::mutex mutex;
    std::map<std::uint64_t, HelperSession> map;
    std::uint64_t next_id = 0;
};
struct SigninSlot {
    std::mutex mutex;
    std::optional<SignIn> signin;
};

// A function-local static is built on the first call, even when several threads make it at once,
// so callers do not depend on the initialisation order of globals in other source files.
StreamProcs& STREAM_PROCS() {
    static StreamProcs procs;
    return procs;
}
HelperSessions& HELPER_SESSIONS() {
    static HelperSessions sessions;
    return sessions;
}
SigninSlot& SIGNIN_SLOT() {
    static SigninSlot slot;
    return slot;
}

}  // namespace

std::uint64_t stream_procs_insert(StreamProc proc) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    proc.token = ++r.next_token;
    // Copied out before the entry is moved into the map, since `proc` must not be read after that.
    auto pid = proc.pid;
    auto token = proc.token;
    r.map.insert_or_assign(pid, std::move(proc));
    return token;
}

// If pid 4000 was inserted under token 1 and again under token 2, removing (4000, 1) answers false
// and leaves the newer entry alone.
bool stream_procs_remove(std::uint32_t pid, std::uint64_t token) {
    std::optional<StreamProc> removed;  // dropped after the lock is released
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(pid);
    if (it == r.map.end() || it->second.token != token) return false;
    removed.emplace(std::move(it->second));
    r.map.erase(it);
    return true;
}

bool stream_procs_contains(std::uint32_t pid, std::uint64_t token) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(pid);
    return it != r.map.end() && it->second.token == token;
}

bool stream_procs_contains(std::uint32_t pid) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    return r.map.count(pid) > 0;
}

ControlSend stream_procs_send(std::uint32_t pid, std::string line) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(pid);
    if (it == r.map.end()) return ControlSend::not_running;
    // An entry without a control channel answers the same as one whose channel refuses the line:
    // `closed`, not `not_running`.
    if (!it->second.control || !it->second.control->send(std::move(line))) return ControlSend::closed;
    return ControlSend::sent;
}

bool stream_procs_send_to_device(const std::string& device, std::string line) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    for (auto& [pid, proc] : r.map) {
        if (proc.device != device) continue;
        // Returns at the first match whatever the outcome: a refused line is not offered to
        // another viewer of the device, and `line` has been moved from by then.
        return proc.control && proc.control->send(std::move(line));
    }
    return false;
}

std::optional<SignalSender> stream_procs_take_stop(std::uint32_t pid, std::optional<std::uint64_t> token) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(pid);
    if (it == r.map.end() || !it->second.stop || (token && it->second.token != *token)) return std::nullopt;
    auto stop = std::move(it->second.stop);
    // Moving from an optional leaves it engaged, so without this reset a second call would hand
    // out an emptied sender instead of nothing.
    it->second.stop.reset();
    return stop;
}

std::optional<std::uint64_t> stream_procs_token(std::uint32_t pid) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(pid);
    if (it == r.map.end()) return std::nullopt;
    return it->second.token;
}

// A snapshot in ascending order: a pid in it may be gone from the registry as soon as the lock is
// released.
std::vector<std::uint32_t> stream_procs_pids() {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    std::vector<std::uint32_t> pids;
    for (const auto& [pid, proc] : r.map) pids.push_back(pid);
    return pids;
}

std::optional<std::uint64_t> helper_sessions_insert_within(HelperSession session, std::size_t limit) {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    // With a limit of 2 and two sessions registered the third is refused, uses up no id and is
    // dropped with all it holds; a limit of 0 refuses every session.
    if (r.map.size() >= limit) return std::nullopt;
    session.id = ++r.next_id;
    auto id = session.id;
    r.map.insert_or_assign(id, std::move(session));
    return id;
}

// False means that the id is not registered, for instance because the session was taken while its
// child was starting; the handle passed in is then not kept.
bool helper_sessions_set_process(std::uint64_t id, std::uint32_t pid, ProcessRef process) {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(id);
    if (it == r.map.end()) return false;
    it->second.pid = pid;
    it->second.process = std::move(process);
    return true;
}

std::optional<HelperSession> helper_sessions_take(std::uint64_t id) {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    // Looks up and unlinks in one step under the lock, so of two callers racing for the same id
    // just one gets the session.
    auto node = r.map.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::vector<HelperSession> helper_sessions_take_matching(const std::string& device, const std::string& kind) {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    std::vector<HelperSession> taken;
    for (auto it = r.map.begin(); it != r.map.end();) {
        if (it->second.device == device && it->second.kind == kind) {
            taken.push_back(std::move(it->second));
            // `erase` hands back the next iterator; advancing the erased one instead would be
            // undefined behaviour.
            it = r.map.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

bool helper_sessions_has(const std::string& device, const std::string& kind) {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, session] : r.map)
        if (session.device == device && session.kind == kind) return true;
    return false;
}

std::vector<std::uint32_t> helper_sessions_pids() {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    std::vector<std::uint32_t> pids;
    // Sessions whose child is not known yet contribute a 0, which callers must not pass to `kill`:
    // there it means the caller's whole process group.
    for (const auto& [id, session] : r.map) pids.push_back(session.pid);
    return pids;
}

std::optional<SignIn> put_signin(SignIn signin) {
    auto& r = SIGNIN_SLOT();
    std::lock_guard lock(r.mutex);
    // The replaced sign-in goes back to the caller, so ending it happens outside this lock.
    auto old = std::move(r.signin);
    r.signin = std::move(signin);
    return old;
}

std::optional<SignIn> take_signin() {
    auto& r = SIGNIN_SLOT();
    std::lock_guard lock(r.mutex);
    auto taken = std::move(r.signin);
    r.signin.reset();
    return taken;
}

void signal_children(int stream_signal, int helper_signal) {
    {
        // The inner blocks release the first lock before the second is taken, so the two are never
        // held together.
        auto& r = STREAM_PROCS();
        std::lock_guard lock(r.mutex);
        for (const auto& [pid, proc] : r.map) proc.process.signal(stream_signal);
    }
    {
        auto& r = HELPER_SESSIONS();
        std::lock_guard lock(r.mutex);
        for (const auto& [id, session] : r.map) session.process.signal(helper_signal);
    }
}

}  // namespace vidovo
