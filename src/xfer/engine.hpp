// The insides of file transfer between this computer and a zvd: the settings of one transfer, the
// requests and the error record every transfer shares, the hashing thread and progress ticker, the
// protected places, and the two engines (upload and download). Callers outside the transfer code
// start transfers through xfer/xfer.hpp; the capture download shares the requests and errors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "core/app_state.hpp"
#include "net/http.hpp"
#include "targets/targets.hpp"
#include "xfer/xfer.hpp"

namespace vidovo::xfer {

using ordered_json = nlohmann::ordered_json;

// ----- messages ------------------------------------------------------------------------------------

// What the engines and the ticker report while a transfer runs.
struct ProgressNote {
    bool hashing = false;  // true: the engine waits for the local BLAKE3; the rest is unused
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double bps = 0;
    std::uint64_t resumed_from = 0;
};

// The messages, members in their fixed order.
ordered_json progress_message(const ProgressNote& note);  // "hashing" or "progress"
ordered_json done_message(std::uint64_t size, const std::optional<std::string>& blake3, std::uint64_t resumed_from);
ordered_json error_message(const std::string& code, const std::string& message);
ordered_json cancelled_message();

// ----- settings ------------------------------------------------------------------------------------

using EventSink = std::shared_ptr<const std::function<void(const ProgressNote&)>>;
// Gives Tailscale one short chance to set up a direct path; never fails.
using DirectPathHook = std::shared_ptr<const std::function<boost::asio::awaitable<void>()>>;

struct TransferSettings {
    std::chrono::seconds approval_wait{150};
    unsigned streams = 6;
    std::uint64_t chunk_size = 4 * 1024 * 1024;
    // The waits: the application's (AppState::timings), or a test's shorter ones.
    TransferTimings timings;
    DirectPathHook direct_path_hook;
    EventSink event_sink;
    bool compress = true;
};

// Attempts one transfer makes (each resumes where the last stopped) before it fails.
constexpr unsigned max_attempts = 4;

constexpr std::uint64_t min_chunk = 256 * 1024;
constexpr std::uint64_t max_chunk = 16 * 1024 * 1024;
inline std::uint64_t clamp_chunk(std::uint64_t chunk) {
    return chunk < min_chunk ? min_chunk : chunk > max_chunk ? max_chunk : chunk;
}

// A plain unsigned decimal (one leading "+" allowed) that fits 64 bits; anything else is "not set".
std::optional<std::uint64_t> parse_env_u64(std::string_view value);
// The settings from the environment (ZV_CLIENT_APPROVAL_WAIT_S, ZV_STREAMS, ZV_CHUNK_MB, ZV_COMPRESS),
// read now, with `timings`; `lookup` stands in for getenv in tests.
TransferSettings transfer_tuning(const TransferTimings& timings);
TransferSettings transfer_tuning_from(const std::function<const char*(const char*)>& lookup);

// Chunk tries wait base × k (four times that after "busy"); attempts wait 3 × base × 2^(k−1).
std::chrono::milliseconds chunk_retry_wait(std::uint64_t base_ms, unsigned tries_made, bool busy);
std::chrono::milliseconds attempt_retry_wait(std::uint64_t base_ms, unsigned attempts_made);

// ----- errors --------------------------------------------------------------------------------------

struct TransferError {
    enum class Kind { cancelled, daemon, transport, mismatch, changed, local_io, other };
    Kind kind = Kind::other;
    std::string code;     // daemon, transport, other
    std::string message;  // all but cancelled and changed
    nlohmann::json body;  // daemon: the answer parsed as JSON, or null
    std::uint16_t status = 0;

    static TransferError cancelled() { return {Kind::cancelled, {}, {}, nullptr, 0}; }
    static TransferError daemon(std::string code, std::string message, nlohmann::json body, std::uint16_t status) {
        return {Kind::daemon, std::move(code), std::move(message), std::move(body), status};
    }
    static TransferError transport(std::string code, std::string message) {
        return {Kind::transport, std::move(code), std::move(message), nullptr, 0};
    }
    static TransferError mismatch(std::string message) { return {Kind::mismatch, {}, std::move(message), nullptr, 0}; }
    static TransferError changed() { return {Kind::changed, {}, {}, nullptr, 0}; }
    static TransferError local_io(std::string message) { return {Kind::local_io, {}, std::move(message), nullptr, 0}; }
    static TransferError other(std::string code, std::string message) {
        return {Kind::other, std::move(code), std::move(message), nullptr, 0};
    }
};

template <class T>
using XResult = Result<T, TransferError>;
using XStatus = XResult<Unit>;

// The (code, message) pair the front end receives; nothing for a cancellation.
std::optional<std::pair<std::string, std::string>> error_code_message(const TransferError& error);

bool is_relay_only(const TransferError& error);
bool is_verification_failure(const TransferError& error);
bool is_missing_session(const TransferError& error);
bool is_retryable(const TransferError& error);
bool is_busy(const TransferError& error);

TransferError transport_error(const http::Failure& failure);
TransferError local_io_error(const std::error_code& error);
TransferError local_io_errno(int error);
// "internal: unexpected answer from zvd: <why>": an answer that is not what the engine reads.
TransferError unexpected_answer(std::string_view why);

// The texts that more than one engine uses.
inline constexpr std::string_view relay_only_text =
    "Only a cloud relay path exists to that machine, and files never go through our servers. Bring up a direct "
    "path or a peer relay and try again.";
inline constexpr std::string_view folder_text = "that is a folder; ZV sends and fetches single files here";
inline constexpr std::string_view changed_text =
    "the file changed on the other machine while it was being transferred; run it again";

// ----- one transfer's requests ----------------------------------------------------------------------

struct TransferContext {
    std::string base_url;  // without a trailing "/"
    http::Client client;
    std::shared_ptr<const TransferSettings> settings;
    CancelToken cancel;
    std::shared_ptr<std::atomic<std::uint64_t>> approval_wait_s;
    Runtime* runtime = nullptr;  // its blocking pool runs the file work

    // A copy whose requests and waits watch `token` instead.
    TransferContext with_cancel(CancelToken token) const {
        TransferContext copy = *this;
        copy.cancel = std::move(token);
        return copy;
    }
    std::uint64_t approval_wait() const { return approval_wait_s->load(); }
};

// Binds the settings' hook to `target` and its event sink to `out`.
TransferContext make_transfer_context(Runtime& runtime, const AppState& state, std::string base_url,
                                      const DaemonTarget& target, MessageOut out, CancelToken cancel);
// The same with settings given (tests, and the capture download, which has no messages).
TransferContext make_transfer_context_with(Runtime& runtime, const http::Client& client, std::string base_url,
                                           TransferSettings settings, CancelToken cancel);

// Answers that are read whole (errors, JSON) may not be longer than the client's limit for them.
using http::whole_answer_limit;

// Sends and waits for the answer's head, raced against the context's token.
boost::asio::awaitable<XResult<http::StreamedResponse>> send_request(const TransferContext& ctx, http::Request request);
// The answer itself when its status is 2xx; otherwise the daemon error made from its body.
boost::asio::awaitable<XResult<http::StreamedResponse>> check_status(const TransferContext& ctx,
                                                                     http::StreamedResponse answer);
// The whole body (at most whole_answer_limit bytes), raced against the token.
boost::asio::awaitable<XResult<std::string>> read_body(const TransferContext& ctx, http::StreamedResponse& answer);
// read_body, then one JSON value.
boost::asio::awaitable<XResult<nlohmann::json>> read_json(const TransferContext& ctx, http::StreamedResponse& answer);

// The daemon error of a non-2xx answer with this body (the body-reading half of check_status).
TransferError daemon_error(unsigned status, std::string_view body);

// "<dir>/<name><suffix>"; a path without a file name gets the suffix as a new last component.
std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix);

// The query "?k=v&..." with keys and values form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// Runs `fn` on the runtime's blocking pool; a throwing task becomes LocalIo with its text.
template <class F>
boost::asio::awaitable<XResult<std::invoke_result_t<F&>>> on_pool(const TransferContext& ctx, F fn);

// Two BLAKE3 digests in hexadecimal are the same digest: a daemon may write its digits in either
// case. Both engines compare the daemon's digest with their own through this.
inline bool same_digest(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// A folder opened once, after it was checked, and used for every file operation inside it: a
// symbolic link planted between the check and the writes cannot redirect them. Names are single
// components; nothing below follows a symbolic link in them.
// Why Folder::open_file refused a name that exists.
enum class FolderFileError { not_regular = 1, linked = 2 };
std::error_code make_error_code(FolderFileError error);

class Folder {
public:
    // Opens the (canonical) folder; the system error when it cannot be opened as a folder.
    static Result<std::shared_ptr<Folder>, std::error_code> open(const std::filesystem::path& path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    // openat with O_NOFOLLOW and O_CLOEXEC added; the new descriptor or the system error. It never
    // blocks on a FIFO; an existing name is opened only when it is a regular file with no other
    // hard link (FolderFileError otherwise), and only then truncated when O_TRUNC is asked for.
    Result<int, std::error_code> open_file(const std::string& name, int flags, unsigned mode = 0666) const;
    std::error_code rename(const std::string& from, const std::string& to) const;
    std::error_code remove(const std::string& name) const;
    // fsync of the folder itself (after a rename into it).
    std::error_code sync() const;

private:
    Folder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_;
};

// ----- hashing thread and progress ticker -----------------------------------------------------------

// Memory for one chunk, mapped once and reused from chunk to chunk: never zero-filled by us and
// never grown. Aligned to 2 MiB so that the kernel may back it with huge pages. Throws
// std::bad_alloc when the system has no memory for it.
class ChunkBuffer {
public:
    ChunkBuffer(std::size_t capacity, std::shared_ptr<std::atomic<std::size_t>> live);
    ~ChunkBuffer();
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;

    char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t size = 0;  // the bytes it holds

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t mapped_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> live_;  // the buffers of one gate that exist
};
using ChunkBufferPtr = std::unique_ptr<ChunkBuffer>;

// Which chunks may be hashed (download: which are written). Bytes are only ever set.
struct HashGate {
    explicit HashGate(std::vector<std::uint8_t> ready_bytes) : ready(std::move(ready_bytes)) {}
    std::mutex mutex;
    std::vector<std::uint8_t> ready;
    std::condition_variable wakeup;
    std::atomic<bool> stopped{false};
    // The chunk the hashing thread waits for, if it waits; under the lock. Setting any other
    // chunk wakes nobody.
    static constexpr std::uint64_t no_chunk = UINT64_MAX;
    std::uint64_t awaited = no_chunk;

    // A download's chunk buffers. A written chunk's bytes stay with the gate until the hashing
    // thread takes them, so the file is not read back; at most `buffer_limit` buffers exist, and
    // past that a worker takes back the handed chunk furthest from the hasher, which then reads
    // that one from the file. Set before the workers start.
    std::size_t buffer_limit = 0;
    std::size_t buffer_capacity = 0;
    std::vector<std::pair<std::uint64_t, ChunkBufferPtr>> handed;  // under the lock
    std::vector<ChunkBufferPtr> spare;                             // under the lock
    std::shared_ptr<std::atomic<std::size_t>> live = std::make_shared<std::atomic<std::size_t>>(0);

    void set(std::size_t index);  // under the lock, then wakes the hashing thread if it waits for it
    bool is_set(std::size_t index);
    void stop();  // sets stopped and wakes every waiter
    std::vector<std::uint8_t> snapshot();

    // A buffer of buffer_capacity bytes: a spare one, a new one, or a handed chunk taken back.
    ChunkBufferPtr take_buffer();
    // Sets the chunk's byte and leaves its bytes (exactly what was written) for the hashing thread.
    void set_written(std::size_t index, ChunkBufferPtr bytes);
    void give_back(ChunkBufferPtr buffer);
    // The bytes handed over for chunk `index`, if they are still here; under the lock.
    ChunkBufferPtr take_handed(std::uint64_t index);
};

// A positionally readable open file shared by the engine, its workers and the hashing thread.
class SharedFile {
public:
    explicit SharedFile(int fd) : fd_(fd) {}
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};
using FilePtr = std::shared_ptr<SharedFile>;

// Reads exactly `len` bytes at `offset` (EINTR retried; an early end is "failed to fill whole buffer").
std::error_code read_exact_at(int fd, char* dest, std::uint64_t len, std::uint64_t offset);
// Writes the whole buffer at `offset` (EINTR retried; a write of 0 is "failed to write whole buffer").
std::error_code write_all_at(int fd, const char* data, std::uint64_t len, std::uint64_t offset);

class Hasher;  // the running "zv-blake3" thread
using HasherPtr = std::shared_ptr<Hasher>;

// Starts the hashing thread; nothing when the system refuses a thread (the engines report that as
// a local I/O error instead of ending the process).
std::optional<HasherPtr> start_hasher(FilePtr file, std::uint64_t size, std::uint64_t chunk, std::uint64_t count,
                                      std::shared_ptr<HashGate> gate);
// Joins the thread from the blocking pool: the digest as 64 lower-case hex digits, or LocalIo.
boost::asio::awaitable<XResult<std::string>> await_hash(Runtime& runtime, HasherPtr hasher);
// The BLAKE3 of a whole file read the same way (benchmarks and tests).
std::string hex_digest(const std::uint8_t (&digest)[32]);

// The progress ticker: every 150 ms a "progress" with a rate over about the last 3 s. Once stop()
// has returned no tick reaches the sink any more, on whatever thread the ticker runs, so what the
// transfer says after stopping it ("done", an error, the next attempt) is never followed by a tick.
class ProgressTicker {
public:
    struct Shared {
        std::mutex mutex;  // held across a tick's check and its hand-over to the sink
        bool stopped = false;
        CancelToken wake;  // ends the wait for the next beat
    };
    ProgressTicker() = default;  // nothing ticks
    explicit ProgressTicker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void stop() const {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopped = true;
        }
        shared_->wake.cancel();
    }

private:
    std::shared_ptr<Shared> shared_;
};

ProgressTicker start_progress_ticker(boost::asio::any_io_executor executor, const TransferSettings& settings,
                                     std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t total,
                                     std::uint64_t resumed);

// Rate over a sliding window of samples, as the ticker computes it (tests drive it with their own clock).
class RateWindow {
public:
    double add(std::chrono::steady_clock::time_point now, std::uint64_t bytes);

private:
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// A bitmap of `count` bytes with the chunks of the half-open ranges set.
std::vector<std::uint8_t> ranges_to_bitmap(std::uint64_t count,
                                           const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
// The runs of set bytes as half-open ranges, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> bitmap_to_ranges(const std::vector<std::uint8_t>& bitmap);

// ----- protected places -----------------------------------------------------------------------------

bool is_protected_place(const std::filesystem::path& path, bool with_extra);
bool contains_sequence(const std::vector<std::string>& components, const std::vector<std::string_view>& run);

// ----- direct-path ping ------------------------------------------------------------------------------

// A hook bound to the daemon target `target` (copied), waiting as `timings` say. Only a tailnet
// address target has a path of its own to set up; for the others the hook ends at once.
DirectPathHook make_direct_path_hook(const DaemonTarget& target, const TransferTimings& timings);

// ----- the engines ----------------------------------------------------------------------------------

// What a transfer command ends with: done (its "done" message is sent), cancelled, or an error pair.
struct Outcome {
    enum class Kind { done, cancelled, error };
    Kind kind = Kind::done;
    std::string code;
    std::string message;
    static Outcome done() { return {Kind::done, {}, {}}; }
    static Outcome cancelled() { return {Kind::cancelled, {}, {}}; }
    static Outcome error(std::string code, std::string message) {
        return {Kind::error, std::move(code), std::move(message)};
    }
    // A stopping error mapped for the front end (a cancellation stays one).
    static Outcome from(const TransferError& error);
};

// What an engine needs from the application.
struct EngineEnv {
    Runtime& runtime;
    const AppState& state;
    MessageOut out;
};

boost::asio::awaitable<Outcome> run_upload(EngineEnv env, Result<DaemonTarget> target, std::string local_path,
                                           std::string zaduzu_path, CancelToken cancel);
boost::asio::awaitable<Outcome> run_download(EngineEnv env, Result<DaemonTarget> target, std::string zaduzu_path,
                                             std::string local_dir, std::string name, CancelToken cancel);

// The closing message of a transfer command.
void send_final_event(const Outcome& outcome, const MessageOut& out);

// ----- implementation of the template above ----------------------------------------------------------

namespace detail {
template <class F>
boost::asio::awaitable<XResult<std::invoke_result_t<F&>>> on_pool_task(Runtime* runtime, F fn) {
    using R = std::invoke_result_t<F&>;
    try {
        co_return XResult<R>(co_await runtime->blocking(std::move(fn)));
    } catch (const std::exception& e) {
        co_return XResult<R>(TransferError::local_io(e.what()));
    }
}
}  // namespace detail

// Runs `fn` on the blocking pool. A lambda that owns what it captures is named before the co_await
// that awaits this (see base/await.hpp); passing it through here does not change that.
template <class F>
boost::asio::awaitable<XResult<std::invoke_result_t<F&>>> on_pool(const TransferContext& ctx, F fn) {
    return detail::on_pool_task(ctx.runtime, std::move(fn));
}

}  // namespace vidovo::xfer
