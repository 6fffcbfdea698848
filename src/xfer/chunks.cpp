// The download's chunk workers: ranged GETs tried a few times each, Zstandard answers unpacked on
// the blocking pool, bytes written at their offsets in the part file.
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "base/tasks.hpp"
#include "xfer/download.hpp"

namespace vidovo::xfer {

namespace {

constexpr std::uint64_t zstd_min_chunk = 16 * 1024;  // smaller chunks gain nothing from packing
constexpr int zstd_window_log_max = 27;              // 128 MiB
constexpr unsigned chunk_tries = 4;

TransferError broken(std::string message) { return TransferError::transport("unreachable", std::move(message)); }

// The bytes a try has added to the progress counter; taken back unless the try delivered its chunk.
class TryBytes {
public:
    explicit TryBytes(std::atomic<std::uint64_t>& counter) : counter_(counter) {}
    ~TryBytes() {
        if (!kept_ && counted_ != 0) counter_.fetch_sub(counted_);
    }
    TryBytes(const TryBytes&) = delete;
    TryBytes& operator=(const TryBytes&) = delete;

    void add(std::uint64_t n) {
        counter_.fetch_add(n);
        counted_ += n;
    }
    // Counts the chunk with its decoded length, whatever came over the wire.
    void keep_as(std::uint64_t len) {
        counter_.fetch_add(len - counted_);  // modular: also right when more came than len
        kept_ = true;
    }

private:
    std::atomic<std::uint64_t>& counter_;
    std::uint64_t counted_ = 0;
    bool kept_ = false;
};

// Progress moves on after each piece of this size, not only once a chunk is whole.
constexpr std::size_t read_piece_size = std::size_t{1} << 20;

// The receiving buffer a worker keeps from chunk to chunk and from try to try; back to the gate's
// spares when the worker ends.
struct WorkerBuffers {
    std::shared_ptr<HashGate> gate;
    ChunkBufferPtr raw;
    ~WorkerBuffers() {
        if (gate) gate->give_back(std::move(raw));
    }
};

boost::asio::awaitable<http::HttpResult<std::size_t>> read_piece(std::shared_ptr<http::BodyReader> reader, char* dest,
                                                                 std::size_t max) {
    co_return co_await reader->read(dest, max);
}

// One ranged GET of chunk bytes [offset, offset + len): the buffer that holds them, the worker's
// receiving one or, for a packed answer, a second one they were unpacked into.
boost::asio::awaitable<XResult<ChunkBufferPtr>> fetch_chunk_once(const TransferContext& ctx, DownloadShared& shared,
                                                                 std::uint64_t offset, std::uint64_t len,
                                                                 WorkerBuffers& buffers) {
    const bool ask = len >= zstd_min_chunk && shared.compress.load();
    auto request = http::build_request("GET", ctx.base_url + "/v1/files/get" + form_query({{"path", shared.zaduzu}}));
    http::set_request_header(request, "Range",
                             "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + len - 1));
    // Sent also when empty: a file whose etag changed must come back whole (200), not as a range.
    http::set_request_header(request, "If-Range", shared.etag);
    if (ask) http::set_request_header(request, "X-ZV-Accept-Encoding", "zstd");
    request.timeout = std::chrono::seconds(ctx.approval_wait() + 30 + len / 40960);
    // The reading below holds at most one byte past the chunk, whatever length the answer states.
    request.body_limit = http::no_body_limit;

    auto sent = co_await send_request(ctx, std::move(request));
    if (!sent) co_return std::move(sent).error();
    auto checked = co_await check_status(ctx, std::move(sent.value()));
    if (!checked) co_return std::move(checked).error();
    http::StreamedResponse answer = std::move(checked.value());
    if (answer.status != 206) co_return TransferError::changed();
    const auto range = http::header_value(answer.headers, "content-range");
    if (!range || !content_range_starts_at(*range, offset))
        co_return broken("zvd answered with a different range than asked for");

    const auto encoding = http::header_value(answer.headers, "x-zv-encoding");
    const bool encoded = encoding && *encoding == "zstd";
    if (ask) {
        // A daemon that keeps answering plain will not start packing within this attempt.
        if (encoded)
            shared.plain_answers.store(0);
        else if (shared.plain_answers.fetch_add(1) >= 2)
            shared.compress.store(false);
    }

    // Never hold more than one byte beyond the chunk: that byte is enough to tell a long body.
    TryBytes counted(*shared.bytes);
    const std::uint64_t limit = len + 1;
    if (!buffers.raw || buffers.raw->capacity() < limit) buffers.raw = shared.done->take_buffer();
    char* const dest = buffers.raw->data();
    std::uint64_t held = 0;
    for (;;) {
        if (held == limit) {
            char probe;
            auto more = co_await race_with_cancel(ctx.cancel, read_piece(answer.body, &probe, 1));
            if (!more) co_return TransferError::cancelled();
            if (auto* failure = std::get_if<http::Failure>(&*more)) co_return transport_error(*failure);
            if (std::get<std::size_t>(*more) != 0) co_return broken("zvd sent more than the chunk asked for");
            break;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - held, read_piece_size));
        auto got = co_await race_with_cancel(ctx.cancel, read_piece(answer.body, dest + held, want));
        if (!got) co_return TransferError::cancelled();
        if (auto* failure = std::get_if<http::Failure>(&*got)) co_return transport_error(*failure);
        const auto n = std::get<std::size_t>(*got);
        held += n;
        counted.add(n);
        if (n < want) break;  // the body ended
    }
    buffers.raw->size = static_cast<std::size_t>(held);

    ChunkBufferPtr bytes;
    if (encoded) {
        bytes = shared.done->take_buffer();
        // Both buffers outlive the step: the pool's work is always awaited to its end.
        auto decode = [in = std::string_view(dest, static_cast<std::size_t>(held)), out = bytes->data(), len] {
            return decode_zstd_into(in, len, out);
        };
        auto decoded = co_await on_pool(ctx, std::move(decode));
        if (!decoded || !decoded.value()) shared.done->give_back(std::move(bytes));
        if (!decoded) co_return std::move(decoded).error();
        if (!decoded.value()) co_return broken(decoded.value().error().message);
        bytes->size = decoded.value().value();
    } else {
        bytes = std::move(buffers.raw);
    }
    if (bytes->size != len) {
        const auto size = bytes->size;
        if (!buffers.raw)
            buffers.raw = std::move(bytes);
        else
            shared.done->give_back(std::move(bytes));
        co_return broken("the connection broke: got " + std::to_string(size) + " of " + std::to_string(len) + " bytes");
    }
    counted.keep_as(len);
    co_return bytes;
}

// Chunk `index`, tried up to four times with growing waits (longer after "busy").
boost::asio::awaitable<XResult<ChunkBufferPtr>> fetch_chunk(const TransferContext& ctx, DownloadShared& shared,
                                                            std::uint64_t index, WorkerBuffers& buffers) {
    const auto offset = chunk_offset(index, shared.chunk);
    const auto len = chunk_length(index, shared.chunk, shared.size);
    std::optional<TransferError> last;
    for (unsigned tries = 0;; ++tries) {
        if (tries == chunk_tries)
            co_return last ? std::move(*last) : TransferError::other("internal", "transfer failed");
        if (tries > 0) {
            const auto wait = chunk_retry_wait(ctx.settings->timings.retry_base_ms, tries, last && is_busy(*last));
            if (!co_await sleep_unless_cancelled(ctx.cancel, wait)) co_return TransferError::cancelled();
        }
        auto got = co_await fetch_chunk_once(ctx, shared, offset, len, buffers);
        if (got) co_return got;
        if (!is_retryable(got.error())) co_return std::move(got).error();
        last = std::move(got).error();
    }
}

}  // namespace

bool content_range_starts_at(std::string_view value, std::uint64_t offset) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) return false;
    auto start = value.substr(unit.size());
    start = start.substr(0, start.find('-'));
    if (!start.empty() && start.front() == '+') start.remove_prefix(1);
    if (start.empty() || start.front() == '+' || start.front() == '-') return false;
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(start.data(), start.data() + start.size(), parsed);
    return error == std::errc() && end == start.data() + start.size() && parsed == offset;
}

Result<std::size_t, DecodeFailure> decode_zstd_into(std::string_view encoded, std::uint64_t expected, char* out) {
    const auto unpacked_to = [expected](std::uint64_t n) {
        return DecodeFailure{"a compressed chunk unpacked to " + std::to_string(n) + " of " + std::to_string(expected) +
                             " bytes"};
    };
    const auto bad = [](const std::string& why) { return DecodeFailure{"bad zstd data: " + why}; };

    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!dctx) return bad("out of memory");
    // A frame may ask for any window; a daemon should never make us reserve more than this.
    if (const auto r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, zstd_window_log_max); ZSTD_isError(r))
        return bad(ZSTD_getErrorName(r));

    // One byte beyond the chunk is room enough to see that a frame unpacks to too much.
    ZSTD_inBuffer in{encoded.data(), encoded.size(), 0};
    ZSTD_outBuffer dest{out, static_cast<std::size_t>(expected + 1), 0};
    if (encoded.empty()) return bad("no data");
    std::size_t frame_in = 0;  // where the frame being decoded starts, in the input and the output
    std::size_t frame_out = 0;
    for (;;) {
        const auto in_before = in.pos;
        const auto out_before = dest.pos;
        const auto r = ZSTD_decompressStream(dctx.get(), &dest, &in);
        if (ZSTD_isError(r)) return bad(ZSTD_getErrorName(r));
        if (dest.pos > expected) return unpacked_to(dest.pos);
        if (r == 0) {
            // A frame ended. The streaming decoder lets a frame whose last block is empty end short
            // of the size its header declares; such a frame is corrupt, as the one-shot decoder says.
            const auto declared = ZSTD_getFrameContentSize(encoded.data() + frame_in, encoded.size() - frame_in);
            if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != dest.pos - frame_out)
                return bad("a frame unpacked to " + std::to_string(dest.pos - frame_out) + " bytes, not the " +
                           std::to_string(declared) + " its header declares");
            frame_in = in.pos;
            frame_out = dest.pos;
        }
        if (in.pos == in.size) {
            // All input taken: the last frame must have ended, else the data was cut short.
            if (r != 0) return bad("the data ends inside a frame");
            break;
        }
        if (in.pos == in_before && dest.pos == out_before) return bad("no progress");
    }
    if (dest.pos != expected) return unpacked_to(dest.pos);
    return dest.pos;
}

Result<std::string, DecodeFailure> decode_zstd_chunk(std::string_view encoded, std::uint64_t expected) {
    std::string out(static_cast<std::size_t>(expected + 1), '\0');
    auto decoded = decode_zstd_into(encoded, expected, out.data());
    if (!decoded) return std::move(decoded).error();
    out.resize(decoded.value());
    return out;
}

boost::asio::awaitable<XStatus> download_worker(TransferContext ctx, std::shared_ptr<DownloadShared> shared) {
    WorkerBuffers buffers{shared->done, nullptr};
    for (;;) {
        if (ctx.cancel.cancelled()) co_return TransferError::cancelled();
        const auto taken = shared->take();
        if (!taken) co_return Unit{};
        const std::uint64_t index = *taken;

        auto fetched = co_await fetch_chunk(ctx, *shared, index, buffers);
        if (!fetched) co_return std::move(fetched).error();
        ChunkBufferPtr bytes = std::move(fetched.value());
        auto write = [shared, data = bytes->data(), len = bytes->size, offset = chunk_offset(index, shared->chunk)] {
            std::lock_guard lock(shared->write_mutex);
            return write_all_at(shared->file->fd(), data, len, offset);
        };
        auto written = co_await on_pool(ctx, std::move(write));
        if (!written || written.value()) shared->done->give_back(std::move(bytes));
        if (!written) co_return std::move(written).error();
        if (written.value()) co_return local_io_error(written.value());
        // The very bytes just written go on to the hashing thread.
        shared->done->set_written(static_cast<std::size_t>(index), std::move(bytes));

        bool save_now = false;
        {
            std::lock_guard lock(shared->last_save_mutex);
            const auto now = std::chrono::steady_clock::now();
            if (now - shared->last_save >= ctx.settings->timings.save_interval) {
                shared->last_save = now;
                save_now = true;
            }
        }
        // The record is small; its write failures are ignored anyway.
        auto save = [save = shared->save] {
            save();
            return true;
        };
        if (save_now) (void)co_await on_pool(ctx, std::move(save));
    }
}

}  // namespace vidovo::xfer
