// The process-wide registries that the exit path walks: running stream viewers, voice and
// clipboard helper sessions, and the running sign-in. Each has its own lock, held only while its
// value is read or written; no function here holds two of them or calls out under one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/runtime.hpp"

namespace vidovo {

// A running stream viewer (STREAM_PROCS entry, keyed by its process id).
struct StreamProc {
    std::uint32_t pid = 0;
    std::string device;
};

// A running voice or clipboard helper session (HELPER_SESSIONS entry, keyed by session id).
struct HelperSession {
    std::uint64_t id = 0;
    std::uint32_t pid = 0;  // the child's process id; 0 while none is known
    std::string kind;
    std::string device;
};

// The running sign-in (SIGNIN_SLOT): its code sender, the token its reader task watches, and
// that task's handle.
struct SignIn {
    // Hands a code to the sign-in; false once it has ended.
    std::function<bool(std::string code)> code_tx;
    CancelToken cancel;
    TaskHandle task;
};

// STREAM_PROCS
void stream_procs_insert(StreamProc proc);
bool stream_procs_remove(std::uint32_t pid);
std::optional<StreamProc> stream_procs_get(std::uint32_t pid);
std::vector<std::uint32_t> stream_procs_pids();

// HELPER_SESSIONS
void helper_sessions_insert(HelperSession session);
std::optional<HelperSession> helper_sessions_take(std::uint64_t id);
bool helper_sessions_set_pid(std::uint64_t id, std::uint32_t pid);
std::vector<std::uint32_t> helper_sessions_pids();

// SIGNIN_SLOT: put a sign-in in the slot, answering the one it replaced (if any).
std::optional<SignIn> put_signin(SignIn signin);
// Takes the running sign-in out of the slot, leaving it empty.
std::optional<SignIn> take_signin();

// The exit path's walk: sends `stream_signal` to every stream viewer (SIGTERM), then `helper_signal`
// to every helper session with a known child (SIGINT). Entries stay; errors are ignored. A process
// id of 0 is never signalled (kill(0, ...) would reach our own process group).
void signal_children(int stream_signal, int helper_signal);

}  // namespace vidovo
