#include "core/registries.hpp"

#include <signal.h>

#include <map>
#include <mutex>

namespace vidovo {
namespace {

struct StreamProcs {
    std::mutex mutex;
    std::map<std::uint32_t, StreamProc> map;
};
struct HelperSessions {
    std::mutex mutex;
    std::map<std::uint64_t, HelperSession> map;
};
struct SigninSlot {
    std::mutex mutex;
    std::optional<SignIn> signin;
};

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

void stream_procs_insert(StreamProc proc) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    auto pid = proc.pid;
    r.map.insert_or_assign(pid, std::move(proc));
}

bool stream_procs_remove(std::uint32_t pid) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    return r.map.erase(pid) > 0;
}

std::optional<StreamProc> stream_procs_get(std::uint32_t pid) {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(pid);
    if (it == r.map.end()) return std::nullopt;
    return it->second;
}

std::vector<std::uint32_t> stream_procs_pids() {
    auto& r = STREAM_PROCS();
    std::lock_guard lock(r.mutex);
    std::vector<std::uint32_t> pids;
    for (const auto& [pid, proc] : r.map) pids.push_back(pid);
    return pids;
}

void helper_sessions_insert(HelperSession session) {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    auto id = session.id;
    r.map.insert_or_assign(id, std::move(session));
}

std::optional<HelperSession> helper_sessions_take(std::uint64_t id) {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    auto node = r.map.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

bool helper_sessions_set_pid(std::uint64_t id, std::uint32_t pid) {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(id);
    if (it == r.map.end()) return false;
    it->second.pid = pid;
    return true;
}

std::vector<std::uint32_t> helper_sessions_pids() {
    auto& r = HELPER_SESSIONS();
    std::lock_guard lock(r.mutex);
    std::vector<std::uint32_t> pids;
    for (const auto& [id, session] : r.map) pids.push_back(session.pid);
    return pids;
}

std::optional<SignIn> put_signin(SignIn signin) {
    auto& r = SIGNIN_SLOT();
    std::lock_guard lock(r.mutex);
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
        auto& r = STREAM_PROCS();
        std::lock_guard lock(r.mutex);
        for (const auto& [pid, proc] : r.map)
            if (pid != 0) ::kill(static_cast<pid_t>(pid), stream_signal);
    }
    {
        auto& r = HELPER_SESSIONS();
        std::lock_guard lock(r.mutex);
        for (const auto& [id, session] : r.map)
            if (session.pid != 0) ::kill(static_cast<pid_t>(session.pid), helper_signal);
    }
}

}  // namespace vidovo
