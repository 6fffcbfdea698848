// The upload engine: one local file to a path on a zvd, in parallel chunks over the daemon's upload
// sessions, verified with BLAKE3 at the finish. Failed attempts are repeated under fixed rules.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <sys/stat.h>

#include "base/tasks.hpp"
#include "base/text.hpp"
#include "connect/connect.hpp"
#include "shell/json.hpp"
#include "targets/targets.hpp"
#include "xfer/engine.hpp"
#include "xfer/fanout.hpp"

namespace vidovo::xfer {

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr unsigned max_tries = 4;
// The progress counter moves on as each piece of this size of a chunk goes to the socket.
constexpr std::size_t body_piece = std::size_t{1} << 20;
// Bytes per second that a chunk's time-out allows on top of its fixed part.
constexpr std::uint64_t chunk_allowance_bps = 40960;

constexpr std::string_view unsupported_text =
    "that machine runs an older ZV without fast transfers; update ZV there first";
constexpr std::string_view protected_text = "RI Vidovo does not upload files from that place";
constexpr std::string_view upload_mismatch_text =
    "the other machine reports a different BLAKE3 than the file that was sent";

// The daemon's answer to the start request.
struct UploadStarted {
    std::string id;
    std::uint64_t chunk_size = 0;
    Ranges done;
};

std::string type_text(const nlohmann::json& value) {
    if (value.is_string()) return "string \"" + value.get<std::string>() + "\"";
    if (value.is_number_unsigned() || value.is_number_integer()) return "integer `" + value.dump() + "`";
    if (value.is_number_float()) return "floating point `" + value.dump() + "`";
    if (value.is_boolean()) return "boolean `" + value.dump() + "`";
    if (value.is_null()) return "null";
    if (value.is_array()) return "sequence";
    return "map";
}

std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Reads the start answer; the reader's error text when it is not one.
Result<UploadStarted, std::string> read_upload_started(std::string_view body) {
    // A start answer that names a member twice is refused: which session or chunk size it means
    // cannot be told.
    auto parsed = shell::read_json(body, {.reject_duplicate_keys = true});
    if (auto* refused = std::get_if<shell::JsonRefusal>(&parsed)) return refused->text;
    const auto& value = std::get<nlohmann::json>(parsed);
    if (!value.is_object()) return "invalid type: " + type_text(value) + ", expected struct UploadStarted";

    UploadStarted started;
    const auto id = value.find("id");
    if (id == value.end()) return std::string("missing field `id`");
    if (!id->is_string()) return "invalid type: " + type_text(*id) + ", expected a string";
    started.id = id->get<std::string>();

    const auto chunk = value.find("chunk_size");
    if (chunk == value.end()) return std::string("missing field `chunk_size`");
    const auto chunk_size = as_unsigned(*chunk);
    if (!chunk_size) return "invalid type: " + type_text(*chunk) + ", expected u64";
    started.chunk_size = *chunk_size;

    if (const auto done = value.find("done"); done != value.end()) {
        if (!done->is_array()) return "invalid type: " + type_text(*done) + ", expected a sequence";
        for (const auto& range : *done) {
            if (!range.is_array() || range.size() != 2)
                return "invalid type: " + type_text(range) + ", expected a tuple of size 2";
            const auto from = as_unsigned(range[0]);
            const auto to = as_unsigned(range[1]);
            if (!from || !to) return "invalid type: " + type_text(from ? range[1] : range[0]) + ", expected u64";
            started.done.emplace_back(*from, *to);
        }
    }
    return started;
}

// A session id goes into the chunk and finish URLs: only a plain id may.
bool is_session_id(std::string_view id) { return is_account_computer_id(id); }

std::string system_text(int error) { return std::generic_category().message(error); }

// Everything the workers of one attempt share; its done gate holds the chunks the daemon holds.
struct UploadShared : ChunkWork {
    std::string id;
};

// What one attempt hands back on success.
struct Sent {
    std::uint64_t size = 0;
    std::string blake3;
    std::uint64_t resumed = 0;
};

// Ends the attempt's helpers however it ends.
struct UploadHelpers {
    std::shared_ptr<HashGate> hash_gate;
    std::optional<AttemptProgress> progress;
    ~UploadHelpers() {
        if (progress) progress->stop();
        if (hash_gate) hash_gate->stop();
    }
};

std::chrono::seconds chunk_timeout(const TransferContext& ctx, std::uint64_t len) {
    return std::chrono::seconds(ctx.approval_wait() + 30 + len / chunk_allowance_bps);
}

// Brings a chunk into the page cache before it is sent: sendfile then copies from memory on the
// event loop instead of waiting there for the disk. A hint; a file that has no such cache (or
// refuses the call) is read by sendfile as it goes.
void read_ahead(int fd, std::uint64_t offset, std::uint64_t len) {
    (void)::readahead(fd, static_cast<off64_t>(offset), static_cast<std::size_t>(len));
}

// Sends one chunk, retrying transient failures; the byte counter follows the pieces the client takes.
asio::awaitable<XStatus> send_chunk(const TransferContext& ctx, UploadShared& shared, std::uint64_t index,
                                    std::uint64_t offset, std::uint64_t len) {
    const std::string url = ctx.base_url + "/v1/files/upload/" + shared.id + "/" + std::to_string(index);
    std::optional<TransferError> last;
    for (unsigned tries = 0; tries < max_tries; ++tries) {
        if (tries > 0) {
            const auto wait = chunk_retry_wait(ctx.settings->timings.retry_base_ms, tries, is_busy(*last));
            if (!co_await sleep_unless_cancelled(ctx.cancel, wait)) co_return TransferError::cancelled();
        }
        auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto request = http::build_request("PUT", url);
        request.timeout = chunk_timeout(ctx, len);
        request.file_body = http::Request::FileBody{shared.file, shared.file->fd(), offset, len};
        request.body_piece = body_piece;
        // Of a successful answer only a short one is read (below); an error's body is bounded by
        // read_body.
        request.body_limit = http::no_body_limit;
        request.on_body_piece = [bytes = shared.bytes, sent](std::size_t len) {
            bytes->fetch_add(len);
            sent->fetch_add(len);
        };
        auto answer = co_await send_request(ctx, std::move(request));
        if (answer) answer = co_await check_status(ctx, std::move(*answer));
        if (answer) {
            // A short answer is read out so the connection can carry the next chunk; its content
            // does not matter and a failure to read it does not undo the chunk.
            if (answer->content_length && *answer->content_length <= 4096) (void)co_await read_body(ctx, *answer);
            shared.done->set(static_cast<std::size_t>(index));
            co_return Unit{};
        }
        shared.bytes->fetch_sub(sent->load());
        TransferError error = std::move(answer).error();
        if (!is_retryable(error)) co_return error;
        last = std::move(error);
    }
    co_return std::move(*last);
}

// Takes chunks until none is left; the first failure ends it. The chunks' bytes go from the file
// to the socket without passing through here; the hashing thread reads the file on its own.
asio::awaitable<XStatus> upload_worker(TransferContext ctx, std::shared_ptr<UploadShared> shared) {
    for (;;) {
        if (ctx.cancel.cancelled()) co_return TransferError::cancelled();
        const auto taken = shared->take();
        if (!taken) co_return Unit{};
        const std::uint64_t index = *taken;
        const std::uint64_t offset = chunk_offset(index, shared->chunk);
        const std::uint64_t len = chunk_length(index, shared->chunk, shared->size);
        auto cache = [file = shared->file, offset, len] {
            read_ahead(file->fd(), offset, len);
            return true;
        };
        auto cached = co_await on_pool(ctx, std::move(cache));
        if (!cached) co_return std::move(cached).error();
        auto sent = co_await send_chunk(ctx, *shared, index, offset, len);
        if (!sent) co_return sent;
    }
}

asio::awaitable<XResult<Sent>> upload_attempt(TransferContext ctx, const std::filesystem::path& path,
                                              const std::string& zaduzu_path, bool fresh) {
    // The file and its size.
    auto open_source = [path]() -> Result<FilePtr, TransferError> {
        // Non-blocking, so that a FIFO cannot hold the open for ever; it is refused below.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return TransferError::local_io(path.string() + ": " + system_text(errno));
        return std::make_shared<SharedFile>(fd);
    };
    auto opened = co_await on_pool(ctx, std::move(open_source));
    if (!opened) co_return std::move(opened).error();
    if (!*opened) co_return opened->error();
    const FilePtr file = opened->value();
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) co_return local_io_errno(errno);
    if (S_ISDIR(st.st_mode)) co_return TransferError::other("bad_request", std::string(folder_text));
    if (!S_ISREG(st.st_mode))
        co_return TransferError::other("bad_request", "that is not a regular file; ZV sends single files only");
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // The session.
    auto start = http::build_request("POST", ctx.base_url + "/v1/files/upload");
    start.timeout = std::chrono::seconds(ctx.approval_wait() + 60);
    http::set_json_body(
        start, {{"path", zaduzu_path}, {"size", size}, {"chunk_size", ctx.settings->chunk_size}, {"fresh", fresh}});
    auto answer = co_await send_request(ctx, std::move(start));
    if (answer) answer = co_await check_status(ctx, std::move(*answer));
    if (!answer) {
        const auto& error = answer.error();
        if (error.kind == TransferError::Kind::daemon && error.code == "not_found" &&
            error.message.find("no such endpoint") != std::string::npos)
            co_return TransferError::other("unsupported", std::string(unsupported_text));
        co_return error;
    }
    auto body = co_await read_body(ctx, *answer);
    if (!body) co_return std::move(body).error();
    auto started = read_upload_started(*body);
    if (!started) co_return unexpected_answer(started.error());
    if (!is_session_id(started->id)) co_return unexpected_answer("bad upload session id");

    // The chunks, and those the daemon already holds.
    const std::uint64_t chunk = clamp_chunk(started->chunk_size);
    const std::uint64_t count = chunk_count(size, chunk);
    auto done = std::make_shared<HashGate>(ranges_to_bitmap(count, started->done));
    const HeldChunks held = held_chunks(done->ready, chunk, size);
    const std::uint64_t resumed = held.bytes;

    // Hashing beside the sending, and progress.
    UploadHelpers helpers;
    helpers.hash_gate = std::make_shared<HashGate>(std::vector<std::uint8_t>(count, 1));
    auto hasher = start_hasher(file, size, chunk, count, helpers.hash_gate);
    if (!hasher) co_return TransferError::local_io("spawning the hasher thread");
    helpers.progress.emplace(ctx, co_await asio::this_coro::executor, size, resumed);

    // The workers.
    auto shared = std::make_shared<UploadShared>();
    shared->id = started->id;
    shared->file = file;
    shared->done = done;
    shared->bytes = helpers.progress->bytes();
    shared->size = size;
    shared->chunk = chunk;
    shared->count = count;
    const auto workers = worker_count(*ctx.settings, count - held.count);
    auto moved = co_await run_workers(ctx, shared, workers, upload_worker);
    if (ctx.cancel.cancelled()) co_return TransferError::cancelled();
    if (!moved) co_return std::move(moved).error();

    // The digest, and the daemon's view of it.
    helpers.progress->all_moved();
    auto local = co_await await_hash(*ctx.runtime, *hasher);
    if (!local) co_return std::move(local).error();

    auto finish = http::build_request("POST", ctx.base_url + "/v1/files/upload/" + started->id + "/finish");
    finish.timeout = std::chrono::seconds(900);
    http::set_json_body(finish, {{"blake3", *local}, {"mtime_ns", nullptr}});
    auto finished = co_await send_request(ctx, std::move(finish));
    if (finished) finished = co_await check_status(ctx, std::move(*finished));
    if (!finished) co_return std::move(finished).error();
    auto reply = co_await read_json(ctx, *finished);
    if (!reply) co_return std::move(reply).error();
    std::string remote;
    if (reply->is_object())
        if (const auto digest = reply->find("blake3"); digest != reply->end() && digest->is_string())
            remote = digest->get<std::string>();
    if (!same_digest(remote, *local)) co_return TransferError::mismatch(std::string(upload_mismatch_text));
    co_return Sent{size, *local, resumed};
}

// Raises the approval wait to what the daemon's policy allows; any failure leaves it as it is.
asio::awaitable<void> apply_policy(const TransferContext& ctx) {
    auto request = http::build_request("GET", ctx.base_url + "/v1/policy");
    request.timeout = std::chrono::seconds(5);
    auto answer = co_await send_request(ctx, std::move(request));
    if (answer) answer = co_await check_status(ctx, std::move(*answer));
    if (!answer) co_return;
    auto policy = co_await read_json(ctx, *answer);
    if (!policy || !policy->is_object()) co_return;
    const auto timeout = policy->find("approval_timeout_s");
    if (timeout == policy->end() || !timeout->is_number_integer()) co_return;
    const auto value = as_unsigned(*timeout);
    if (!value) co_return;
    const std::uint64_t wanted = std::min<std::uint64_t>(*value, 1000) + 30;
    auto& current = *ctx.approval_wait_s;
    std::uint64_t seen = current.load();
    while (seen < wanted && !current.compare_exchange_weak(seen, wanted)) {}
}

}  // namespace

asio::awaitable<Outcome> run_upload(EngineEnv env, Result<DaemonTarget> target, std::string local_path,
                                    std::string zaduzu_path, CancelToken cancel) {
    // As with a download, the refusing step's whole text is kept, its kind included.
    if (!target) co_return Outcome::error("bad_request", target.error().text());
    auto base_url = co_await open_daemon_target(env.state.timings, *target);
    if (!base_url) co_return Outcome::error("unreachable", base_url.error().text());
    if (has_control(local_path)) co_return Outcome::error("bad_request", "invalid file path");
    auto canonical = co_await env.runtime.blocking([&local_path]() -> Result<std::filesystem::path, std::string> {
        std::error_code error;
        auto path = std::filesystem::canonical(local_path, error);
        if (error) return error.message();
        return path;
    });
    if (!canonical) co_return Outcome::error("local_io", "local_io: " + canonical.error());
    if (is_protected_place(*canonical, false)) co_return Outcome::error("forbidden", std::string(protected_text));

    const TransferContext ctx = make_transfer_context(env.runtime, env.state, *base_url, *target, env.out, cancel);
    co_await apply_policy(ctx);

    unsigned attempts = 0;
    std::optional<TransferError> last;
    bool fresh = false;
    bool relay_seen = false;
    bool missing_seen = false;
    for (;;) {
        if (attempts == max_attempts)
            co_return last ? Outcome::from(*last) : Outcome::error("internal", "transfer failed");
        if (attempts > 0 &&
            !co_await sleep_unless_cancelled(cancel, attempt_retry_wait(ctx.settings->timings.retry_base_ms, attempts)))
            co_return Outcome::cancelled();
        ++attempts;

        auto sent = co_await upload_attempt(ctx, *canonical, zaduzu_path, fresh);
        if (sent) {
            if (env.out) env.out(done_message(sent->size, sent->blake3, sent->resumed));
            co_return Outcome::done();
        }
        TransferError error = std::move(sent).error();
        if (error.kind == TransferError::Kind::cancelled || cancel.cancelled()) co_return Outcome::cancelled();
        if (is_relay_only(error)) {
            if (relay_seen) co_return Outcome::error("relay_only", std::string(relay_only_text));
            relay_seen = true;
            if (const auto& hook = ctx.settings->direct_path_hook)
                if (!co_await race_with_cancel(cancel, (*hook)())) co_return Outcome::cancelled();
        } else if (is_verification_failure(error) || error.kind == TransferError::Kind::changed) {
            if (fresh) co_return Outcome::from(error);
            fresh = true;
        } else if (is_missing_session(error)) {
            if (missing_seen) fresh = true;
            missing_seen = true;
        } else if (!is_retryable(error)) {
            co_return Outcome::from(error);
        }
        last = std::move(error);
    }
}

}  // namespace vidovo::xfer
