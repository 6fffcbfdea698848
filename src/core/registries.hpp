// The process-wide registries that the exit path walks: running stream viewers, voice and
// clipboard helper sessions, and the running sign-in. Each has its own lock, held only while its
// value is read or written; no function here holds two of them or calls out under one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/process_ref.hpp"
#include "base/runtime.hpp"

namespace vidovo {

// A running stream viewer (STREAM_PROCS entry, keyed by its process id). Entries are signalled
// only through `process`, so a viewer that has ended and been reaped can never have its number,
// now perhaps someone else's, signalled in its name.
struct StreamProc {
    // Tells the stream's exit watcher to kill the viewer; taken out (left empty) when fired.
    std::optional<SignalSender> stop;
    std::string device;
    // Lines for the viewer's control socket; the receiving side belongs to the control link.
    std::optional<Sender<std::string>> control;
    std::uint32_t pid = 0;
    ProcessRef process;
    // Set by the registry on insert: which start this entry belongs to.
    std::uint64_t token = 0;
};

// A running voice or clipboard helper session (HELPER_SESSIONS entry, keyed by session id).
struct HelperSession {
    std::uint64_t id = 0;
    std::uint32_t pid = 0;  // the child's process id; 0 while none is known
    std::string kind;
    std::string device;
    // Completing it (firing or dropping) tells the session's exit watcher to end the child.
    std::optional<SignalSender> stop;
    ProcessRef process;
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
// Inserts `proc` under its pid (replacing, and so dropping, an entry already there) and answers the
// start token it was given.
std::uint64_t stream_procs_insert(StreamProc proc);
// Removes the pid's entry only when it still belongs to the start `token`.
bool stream_procs_remove(std::uint32_t pid, std::uint64_t token);
// Whether the pid's entry of start `token` is still registered.
bool stream_procs_contains(std::uint32_t pid, std::uint64_t token);
bool stream_procs_contains(std::uint32_t pid);
enum class ControlSend { sent, not_running, closed };
// Queues one line on the pid's control channel.
ControlSend stream_procs_send(std::uint32_t pid, std::string line);
// Queues one line on the control channel of the first entry (in pid order) for `device`; false
// when there is none or its channel is closed.
bool stream_procs_send_to_device(const std::string& device, std::string line);
// Takes the pid's stop sender out, leaving it empty; nothing when there is no entry (of start
// `token`, when given) or it was taken already.
std::optional<SignalSender> stream_procs_take_stop(std::uint32_t pid, std::optional<std::uint64_t> token = {});
// The start token of the pid's entry, if there is one.
std::optional<std::uint64_t> stream_procs_token(std::uint32_t pid);
std::vector<std::uint32_t> stream_procs_pids();

// HELPER_SESSIONS
// Inserts `session` unless `limit` sessions are registered already: the count and the insert
// happen under one lock, so concurrent starts can never pass the limit together. Its id is the
// next of the process-wide counter (the first is 1), written into the entry and answered.
std::optional<std::uint64_t> helper_sessions_insert_within(HelperSession session, std::size_t limit);
// Gives a registered session its child once it runs.
bool helper_sessions_set_process(std::uint64_t id, std::uint32_t pid, ProcessRef process);
std::optional<HelperSession> helper_sessions_take(std::uint64_t id);
// Takes out every session of `device` and `kind`.
std::vector<HelperSession> helper_sessions_take_matching(const std::string& device, const std::string& kind);
// Whether a session of `device` and `kind` is registered.
bool helper_sessions_has(const std::string& device, const std::string& kind);
std::vector<std::uint32_t> helper_sessions_pids();

// SIGNIN_SLOT: put a sign-in in the slot, answering the one it replaced (if any).
std::optional<SignIn> put_signin(SignIn signin);
// Takes the running sign-in out of the slot, leaving it empty.
std::optional<SignIn> take_signin();

// The exit path's walk: sends `stream_signal` to every stream viewer (SIGTERM), then `helper_signal`
// to every helper session with a known child (SIGINT), each through its own process handle. Entries
// stay; errors are ignored.
void signal_children(int stream_signal, int helper_signal);

}  // namespace vidovo
