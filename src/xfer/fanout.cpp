/*
 * Splits a transfer into chunks, hands their indexes to concurrent workers and reports progress.
 * Workers draw from one atomic counter and pass over chunks the gate marks done. AttemptProgress
 * shares its byte counter with the ticker, which reads it until stopped.
 */
#include "xfer/fanout.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vidovo::xfer {

namespace {

void report(const TransferSettings& settings, const ProgressNote& note) {
    if (settings.event_sink) (*settings.event_sink)(note);
}

}  // namespace

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk) {
    chunk = std::max<std::uint64_t>(chunk, 1);
    // Rounds up without adding to size first, which could wrap: size 10 with chunk 4 gives 2 + 1 =
    // 3.
    return size / chunk + (size % chunk != 0 ? 1 : 0);
}

std::uint64_t chunk_offset(std::uint64_t index, std::uint64_t chunk) {
    // Tested by division, since the product itself would wrap to a small offset that looks valid.
    if (chunk != 0 && index > std::numeric_limits<std::uint64_t>::max() / chunk)
        return std::numeric_limits<std::uint64_t>::max();
    return index * chunk;
}

std::uint64_t chunk_length(std::uint64_t index, std::uint64_t chunk, std::uint64_t size) {
    const auto offset = chunk_offset(index, chunk);
    // The last chunk may be short: with size 10 and chunk 4, index 2 starts at 8 and gets 2 bytes,
    // index 3 gets 0.
    return std::min(chunk, offset >= size ? 0 : size - offset);
}

HeldChunks held_chunks(const std::vector<std::uint8_t>& done, std::uint64_t chunk, std::uint64_t size) {
    HeldChunks held;
    for (std::size_t i = 0; i < done.size(); ++i) {
        if (done[i] == 0) continue;
        ++held.count;
        held.bytes += chunk_length(i, chunk, size);
    }
    return held;
}

std::uint64_t worker_count(const TransferSettings& settings, std::uint64_t left) {
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>(left, settings.streams));
}

std::optional<std::uint64_t> ChunkWork::take() {
    for (;;) {
        // Done chunks use up an index too, and callers that find nothing left still push the
        // counter past count.
        const std::uint64_t index = next.fetch_add(1);
        if (index >= count) return std::nullopt;
        if (!done->is_set(static_cast<std::size_t>(index))) return index;
    }
}

AttemptProgress::AttemptProgress(const TransferContext& ctx, boost::asio::any_io_executor executor, std::uint64_t size,
                                 std::uint64_t resumed)
    : settings_(ctx.settings),
      bytes_(std::make_shared<std::atomic<std::uint64_t>>(resumed)),
      size_(size),
      resumed_(resumed) {
    ProgressNote first;
    first.done = resumed;
    first.total = size;
    first.resumed_from = resumed;
    // Sent before the ticker starts, so the sink sees the resumed position first.
    report(*settings_, first);
    ticker_ = start_progress_ticker(std::move(executor), *settings_, bytes_, size, resumed);
}

void AttemptProgress::all_moved() const {
    ProgressNote moved;
    moved.done = size_;
    moved.total = size_;
    moved.resumed_from = resumed_;
    report(*settings_, moved);
    ProgressNote hashing;
    hashing.hashing = true;
    report(*settings_, hashing);
}

}  // namespace vidovo::xfer
