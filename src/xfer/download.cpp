// The download engine: checks the target folder once, then runs attempts that fetch the file in
// parallel chunks into "<name>.zvpart", keep "<name>.zvpart.json" for a later resume, verify the
// whole file's BLAKE3 against the other computer's and only then move it onto its name.
#include "xfer/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "base/tasks.hpp"
#include "base/text.hpp"
#include "connect/connect.hpp"

namespace vidovo::xfer {

namespace {

namespace fs = std::filesystem;

// One byte per chunk is held in memory; a stat claiming more chunks than this (64 TiB at the
// smallest chunk size) is not a file this computer can receive.
constexpr std::uint64_t max_chunks = std::uint64_t{1} << 28;
constexpr std::string_view download_mismatch_text =
    "the downloaded file's BLAKE3 does not match the one the other machine reported; the partial file was discarded";

// What every attempt of one download works with.
struct Job {
    EngineEnv env;
    TransferContext ctx;
    std::string remote;
    std::shared_ptr<Folder> folder;
    std::string name;
    std::string target_text;  // the folder as the command got it, joined with the name
    bool start_over = false;
};

// Stops what an attempt started beside itself, however the attempt ends.
struct DownloadHelpers {
    std::optional<AttemptProgress> progress;
    std::shared_ptr<HashGate> gate;
    std::optional<CancelToken> remote_hash;

    void stop() {
        if (progress) progress->stop();
        if (gate) gate->stop();
        if (remote_hash) remote_hash->cancel();
    }
    ~DownloadHelpers() { stop(); }
};

// Opens (creating with 0666 before the umask) and sizes the part file.
Result<int, std::error_code> open_part_file(const Folder& folder, const std::string& part_name, std::uint64_t size,
                                            bool truncate) {
    auto fd = folder.open_file(part_name, O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0), 0666);
    if (!fd) return fd.error();
    int r;
    do r = ::ftruncate(*fd, static_cast<off_t>(size));
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const std::error_code error(errno, std::generic_category());
        ::close(*fd);
        return error;
    }
    return *fd;
}

// Full sync of the part file, then the rename onto the target, made durable in the folder.
std::error_code finish_part_file(const SharedFile& file, const Folder& folder, const std::string& part_name,
                                 const std::string& name) {
    int r;
    do r = ::fsync(file.fd());
    while (r != 0 && errno == EINTR);
    if (r != 0) return {errno, std::generic_category()};
    if (auto error = folder.sync()) return error;
    if (auto error = folder.rename(part_name, name)) return error;
    return folder.sync();
}

// Removes the named files in that order (an empty name is skipped); failures are ignored.
boost::asio::awaitable<void> remove_files(const TransferContext& ctx, std::shared_ptr<Folder> folder, std::string first,
                                          std::string second = {}) {
    auto remove_both = [folder, first = std::move(first), second = std::move(second)] {
        for (const auto* name : {&first, &second})
            if (!name->empty()) (void)folder->remove(*name);
        return true;
    };
    (void)co_await on_pool(ctx, std::move(remove_both));
}

boost::asio::awaitable<XStatus> run_attempt(Job& job) {
    const auto& ctx = job.ctx;
    auto executor = co_await boost::asio::this_coro::executor;

    auto fetched = co_await fetch_zaduzu_stat(ctx, job.remote, false);
    if (!fetched) co_return std::move(fetched).error();
    const ZaduzuStat stat = std::move(fetched.value());
    if (stat.kind != "file") co_return TransferError::other("bad_request", std::string(folder_text));

    auto folder = job.folder;
    const auto name = job.name;
    auto probe_target = [folder, name] {
        struct stat st {};
        // An empty name is the folder itself.
        return ::fstatat(folder->fd(), name.empty() ? "." : name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    };
    auto target_is_folder = co_await on_pool(ctx, std::move(probe_target));
    if (target_is_folder && target_is_folder.value())
        co_return TransferError::local_io(job.target_text + " is a folder");

    const std::string part_name = name + ".zvpart";
    const std::string record_name = name + ".zvpart.json";
    std::uint64_t chunk = clamp_chunk(ctx.settings->chunk_size);

    auto probe_part = [folder, part_name]() -> std::optional<std::uint64_t> {
        struct stat st {};
        if (::fstatat(folder->fd(), part_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    };
    auto part_length = co_await on_pool(ctx, std::move(probe_part));
    const std::optional<std::uint64_t> part_size = part_length ? part_length.value() : std::nullopt;

    std::optional<ChunkRanges> resume_ranges;
    if (!job.start_over) {
        auto read_record = [folder, record_name] { return read_part_state(*folder, record_name); };
        auto record = co_await on_pool(ctx, std::move(read_record));
        if (record && record.value()) {
            const PartState& r = *record.value();
            if (r.v == 1 && r.etag == stat.etag && r.size == stat.size && r.zaduzu == job.remote &&
                part_size == stat.size) {
                chunk = clamp_chunk(r.chunk);  // the part file was laid out with the record's chunks
                resume_ranges = r.done;
            }
        }
    }
    const std::uint64_t size = stat.size;
    const std::uint64_t count = chunk_count(size, chunk);
    if (count > max_chunks)
        co_return TransferError::local_io("the file is too large to download (" + std::to_string(size) + " bytes)");
    std::vector<std::uint8_t> done =
        resume_ranges ? ranges_to_bitmap(count, *resume_ranges) : std::vector<std::uint8_t>(count, 0);
    const HeldChunks marked = held_chunks(done, chunk, size);
    const std::uint64_t resumed = marked.bytes;

    auto open_part = [folder, part_name, size, truncate = marked.count == 0] {
        return open_part_file(*folder, part_name, size, truncate);
    };
    auto opened = co_await on_pool(ctx, std::move(open_part));
    if (!opened) co_return std::move(opened).error();
    if (!opened.value()) co_return local_io_error(opened.value().error());
    const FilePtr file = std::make_shared<SharedFile>(*opened.value());

    const auto workers_wanted = worker_count(*ctx.settings, count - marked.count);
    DownloadHelpers helpers;
    helpers.gate = std::make_shared<HashGate>(std::move(done));
    // Each worker holds at most two buffers at once (a packed body and what it unpacks to) and the
    // hasher one: one more leaves a worker always a buffer to take, spare or handed.
    helpers.gate->buffer_limit = static_cast<std::size_t>(2 * workers_wanted + 1);
    helpers.gate->buffer_capacity = static_cast<std::size_t>(std::min(chunk, std::max<std::uint64_t>(size, 1)) + 1);
    auto saver = [folder, record_name, remote = job.remote, etag = stat.etag, gate = helpers.gate, size, chunk] {
        save_part_state(*folder, record_name, remote, etag, *gate, size, chunk);
    };
    auto save_first = [saver] {
        saver();
        return true;
    };
    (void)co_await on_pool(ctx, std::move(save_first));

    // The other computer hashes its file while the chunks move.
    helpers.remote_hash = ctx.cancel.child();
    TaskSet<XResult<std::string>> remote_hash(executor, 1);
    remote_hash.spawn(fetch_zaduzu_blake3(ctx.with_cancel(*helpers.remote_hash), job.remote, stat.blake3),
                      [](const std::string& what) { return XResult<std::string>(TransferError::local_io(what)); });

    auto hasher = start_hasher(file, size, chunk, count, helpers.gate);
    if (!hasher) co_return TransferError::local_io("spawning the hasher thread");
    helpers.progress.emplace(ctx, executor, size, resumed);

    auto shared = std::make_shared<DownloadShared>();
    shared->zaduzu = job.remote;
    shared->etag = stat.etag;
    shared->file = file;
    shared->done = helpers.gate;
    shared->bytes = helpers.progress->bytes();
    shared->save = saver;
    shared->size = size;
    shared->chunk = chunk;
    shared->count = count;
    shared->compress.store(ctx.settings->compress);
    shared->last_save = std::chrono::steady_clock::now();

    // One failed chunk stops the others at their next step; what is written stays marked.
    auto moved = co_await run_workers(ctx, shared, workers_wanted, download_worker);
    auto save_last = [saver] {
        saver();
        return true;
    };
    (void)co_await on_pool(ctx, std::move(save_last));

    // Part file and record stay for a later resume, unless the remote file is another one now.
    if (ctx.cancel.cancelled()) co_return TransferError::cancelled();
    if (!moved) {
        if (moved.error().kind == TransferError::Kind::changed)
            (void)co_await remove_files(ctx, folder, part_name, record_name);
        co_return std::move(moved).error();
    }

    helpers.progress->all_moved();

    auto local = co_await await_hash(*ctx.runtime, *hasher);
    if (!local) co_return std::move(local).error();
    auto remote = co_await race_with_cancel(ctx.cancel, remote_hash.next());
    if (!remote) co_return TransferError::cancelled();
    if (!*remote) co_return std::move(*remote).error();

    if (!same_digest(local.value(), remote->value())) {
        (void)co_await remove_files(ctx, folder, part_name, record_name);
        co_return TransferError::mismatch(std::string(download_mismatch_text));
    }
    auto finish_part = [file, folder, part_name, name] { return finish_part_file(*file, *folder, part_name, name); };
    auto finished = co_await on_pool(ctx, std::move(finish_part));
    if (!finished) co_return std::move(finished).error();
    if (finished.value()) co_return local_io_error(finished.value());
    (void)co_await remove_files(ctx, folder, record_name);

    helpers.stop();
    job.env.out(done_message(size, local.value(), resumed));
    co_return Unit{};
}

Outcome refuse(std::string code, std::string message) { return Outcome::error(std::move(code), std::move(message)); }

}  // namespace

boost::asio::awaitable<Outcome> run_download(EngineEnv env, Result<DaemonTarget> target, std::string zaduzu_path,
                                             std::string local_dir, std::string name, CancelToken cancel) {
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == ".." ||
        has_control(name))
        co_return refuse("bad_request", "invalid file name");
    if (has_control(local_dir)) co_return refuse("bad_request", "invalid folder path");
    // The refusing step's whole text is kept, its kind included, as an upload does.
    if (!target) co_return refuse("bad_request", target.error().text());
    auto base_url = co_await open_daemon_target(env.state.timings, *target);
    if (!base_url) co_return refuse("unreachable", base_url.error().text());

    // The folder is checked in its canonical form and then only used through the handle opened on
    // that form, so a symbolic link swapped in afterwards cannot move the writes elsewhere.
    struct Checked {
        fs::path canonical;
        std::error_code error;
        bool is_folder = false;
    };
    auto check = [local_dir] {
        Checked c;
        c.canonical = fs::canonical(fs::path(local_dir), c.error);
        if (!c.error) c.is_folder = fs::is_directory(c.canonical, c.error);
        return c;
    };
    const Checked checked = co_await env.runtime.blocking(std::move(check));
    if (checked.error) co_return refuse("forbidden", "local_io: " + checked.error.message());
    if (!checked.is_folder) co_return refuse("forbidden", "local_io: not a folder");
    if (is_protected_place(checked.canonical / name, true) || is_protected_place(checked.canonical, true))
        co_return refuse("forbidden", "RI Vidovo does not save downloads into that place");
    auto folder = Folder::open(checked.canonical);
    if (!folder) co_return refuse("forbidden", "local_io: " + folder.error().message());

    Job job{env,
            make_transfer_context(env.runtime, env.state, std::move(base_url.value()), *target, env.out, cancel),
            std::move(zaduzu_path),
            std::move(folder.value()),
            name,
            (fs::path(local_dir) / name).string()};

    std::optional<TransferError> last;
    bool hook_used = false;
    bool missing_session_seen = false;
    for (unsigned attempts = 0;;) {
        if (attempts == max_attempts) co_return last ? Outcome::from(*last) : refuse("internal", "transfer failed");
        if (attempts > 0 && !co_await sleep_unless_cancelled(
                                cancel, attempt_retry_wait(job.ctx.settings->timings.retry_base_ms, attempts)))
            co_return Outcome::cancelled();
        ++attempts;
        XStatus result = TransferError::cancelled();
        try {
            result = co_await run_attempt(job);
        } catch (const std::exception& e) {
            // Memory running out in the middle of an attempt fails this transfer, not the program.
            result = TransferError::local_io(std::string("transfer task failed: ") + e.what());
        }
        if (result) co_return Outcome::done();
        TransferError error = std::move(result).error();

        if (error.kind == TransferError::Kind::cancelled || cancel.cancelled()) co_return Outcome::cancelled();
        if (is_relay_only(error)) {
            if (hook_used) co_return refuse("relay_only", std::string(relay_only_text));
            hook_used = true;
            if (const auto& hook = job.ctx.settings->direct_path_hook;
                hook && !co_await race_with_cancel(cancel, (*hook)()))
                co_return Outcome::cancelled();
        } else if (is_verification_failure(error) || error.kind == TransferError::Kind::changed) {
            // Once from an empty part file; a second time means it will not get better.
            if (job.start_over) co_return Outcome::from(error);
            job.start_over = true;
        } else if (is_missing_session(error)) {
            if (missing_session_seen) job.start_over = true;
            missing_session_seen = true;
        } else if (!is_retryable(error)) {
            co_return Outcome::from(error);
        }
        last = std::move(error);
    }
}

}  // namespace vidovo::xfer
