// The chunk workers of one attempt, the same in both directions: they take chunk indexes from one
// counter, pass over the chunks already done, move the others and count their bytes for the
// progress; the first failure stops the rest. Each engine adds what its chunks need beside this.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/tasks.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {

// ----- chunk geometry ---------------------------------------------------------------------------------

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk);
// Chunk i's offset (saturating at 2^64 − 1) and length.
std::uint64_t chunk_offset(std::uint64_t index, std::uint64_t chunk);
std::uint64_t chunk_length(std::uint64_t index, std::uint64_t chunk, std::uint64_t size);

// The chunks a done bitmap marks and their bytes: what a resumed attempt does not move again.
struct HeldChunks {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};
HeldChunks held_chunks(const std::vector<std::uint8_t>& done, std::uint64_t chunk, std::uint64_t size);

// How many workers move `left` chunks: one per stream the settings allow, never more than there
// are chunks, and at least one.
std::uint64_t worker_count(const TransferSettings& settings, std::uint64_t left);

// ----- what the workers share -------------------------------------------------------------------------

// One per attempt; each engine's shared state starts with it.
struct ChunkWork {
    FilePtr file;
    std::shared_ptr<HashGate> done;                     // the chunks that need not move (again)
    std::shared_ptr<std::atomic<std::uint64_t>> bytes;  // the progress counter
    std::uint64_t size = 0;
    std::uint64_t chunk = 0;
    std::uint64_t count = 0;
    std::atomic<std::uint64_t> next{0};

    // The next chunk that is not done, or nothing when none is left. No chunk is handed out twice.
    std::optional<std::uint64_t> take();
};

// An attempt's progress: the counter starts at the resumed bytes, a "progress" goes out at once
// and the ticker's after it, until stop() or the end of this object.
class AttemptProgress {
public:
    AttemptProgress(const TransferContext& ctx, boost::asio::any_io_executor executor, std::uint64_t size,
                    std::uint64_t resumed);
    ~AttemptProgress() { stop(); }
    AttemptProgress(const AttemptProgress&) = delete;
    AttemptProgress& operator=(const AttemptProgress&) = delete;

    const std::shared_ptr<std::atomic<std::uint64_t>>& bytes() const { return bytes_; }
    // Every chunk moved: a "progress" at the full size, then "hashing" while the digests are made.
    void all_moved() const;
    void stop() const { ticker_.stop(); }

private:
    std::shared_ptr<const TransferSettings> settings_;
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
    std::uint64_t size_;
    std::uint64_t resumed_;
    ProgressTicker ticker_;
};

// ----- the fan-out ------------------------------------------------------------------------------------

template <class Shared>
using ChunkWorker = boost::asio::awaitable<XStatus> (*)(TransferContext, std::shared_ptr<Shared>);

// Runs `workers` copies of `worker` on `shared`, each with a token of its own below the context's,
// and waits for all of them. The first failure cancels the others and is the result; a worker that
// stopped on that cancellation does not replace it. A cancellation alone is returned as one.
template <class Shared>
boost::asio::awaitable<XStatus> run_workers(const TransferContext& ctx, std::shared_ptr<Shared> shared,
                                            std::uint64_t workers, ChunkWorker<Shared> worker) {
    CancelToken token = ctx.cancel.child();
    TaskSet<XStatus> tasks(co_await boost::asio::this_coro::executor, static_cast<std::size_t>(workers));
    for (std::uint64_t w = 0; w < workers; ++w) {
        // Named first (see base/await.hpp); the context's client is copied, not moved.
        TransferContext worker_ctx = ctx.with_cancel(token);
        tasks.spawn(worker(std::move(worker_ctx), shared), [](const std::string& what) -> XStatus {
            return TransferError::local_io("transfer task failed: " + what);
        });
    }
    std::optional<TransferError> failure;
    bool any_cancelled = false;
    while (tasks.pending() > 0) {
        auto ended = co_await tasks.next();
        if (ended) continue;
        token.cancel();
        if (ended.error().kind == TransferError::Kind::cancelled)
            any_cancelled = true;
        else if (!failure)
            failure = std::move(ended).error();
    }
    if (failure) co_return std::move(*failure);
    if (any_cancelled) co_return TransferError::cancelled();
    co_return Unit{};
}

}  // namespace vidovo::xfer
