// What the download engine, its part-file records and its chunk workers share. Private to the
// transfer subsystem (and its tests); the public face is run_download in engine.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "xfer/engine.hpp"
#include "xfer/fanout.hpp"

namespace vidovo::xfer {

using ChunkRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// ----- the resume record "<name>.zvpart.json" ----------------------------------------------------

struct PartState {
    std::uint32_t v = 1;
    std::string zaduzu;  // the remote path exactly as the command received it
    std::uint64_t size = 0;
    std::string etag;
    std::uint64_t chunk = 0;
    ChunkRanges done;  // written chunks, half-open index ranges in increasing order
};

// The record as compact JSON, members in their fixed order.
std::string write_part_state(const PartState& state);
// An object with all six members (others ignored, none twice) or an array of the six values.
std::optional<PartState> parse_part_state(std::string_view text);

// Rewrites the record in `folder` from the gate's bitmap; every failure is ignored.
void save_part_state(const Folder& folder, const std::string& record_name, const std::string& remote,
                     const std::string& etag, HashGate& done, std::uint64_t size, std::uint64_t chunk);
// The record in `folder`, or nothing when it cannot be read or parsed.
std::optional<PartState> read_part_state(const Folder& folder, const std::string& record_name);

// ----- the daemon's stat answer --------------------------------------------------------------------

struct ZaduzuStat {
    std::string kind;
    std::uint64_t size = 0;
    std::string etag;
    std::optional<std::string> blake3;
};

// The answer's body; the error is the parser's text.
Result<ZaduzuStat, std::string> parse_zaduzu_stat(std::string_view body);

// GET /v1/files/stat, asking for the BLAKE3 when `with_blake3`.
boost::asio::awaitable<XResult<ZaduzuStat>> fetch_zaduzu_stat(TransferContext ctx, std::string remote,
                                                              bool with_blake3);
// The remote BLAKE3: the first stat's when it carried one, else a second stat that asks for it.
boost::asio::awaitable<XResult<std::string>> fetch_zaduzu_blake3(TransferContext ctx, std::string remote,
                                                                 std::optional<std::string> first);

// ----- chunk workers ----------------------------------------------------------------------------------

// One per attempt, shared by its workers. Its done gate's ready bitmap is the done bitmap: the
// written chunks.
struct DownloadShared : ChunkWork {
    std::string zaduzu;
    std::string etag;
    std::function<void()> save;
    std::atomic<std::uint64_t> plain_answers{0};
    std::atomic<bool> compress{true};
    // One write to the part file at a time: the kernel serialises writes to one file anyway, and
    // writers waiting on its lock spin on the processor while ours sleep.
    std::mutex write_mutex;
    std::mutex last_save_mutex;
    std::chrono::steady_clock::time_point last_save = std::chrono::steady_clock::now();
};

// Takes chunks until none is left: success, or the first failure of a chunk.
boost::asio::awaitable<XStatus> download_worker(TransferContext ctx, std::shared_ptr<DownloadShared> shared);

// True when a Content-Range value is "bytes <offset>-..." in visible ASCII and tabs.
bool content_range_starts_at(std::string_view value, std::uint64_t offset);

struct DecodeFailure {
    std::string message;
};
// Decodes a Zstandard chunk that must unpack to exactly `expected` bytes into `out`, which has room
// for one byte more than that (enough to see a frame that unpacks to too much), refusing windows
// above 128 MiB: the decoded length. Blocking.
Result<std::size_t, DecodeFailure> decode_zstd_into(std::string_view encoded, std::uint64_t expected, char* out);
// The same into a string of its own.
Result<std::string, DecodeFailure> decode_zstd_chunk(std::string_view encoded, std::uint64_t expected);

}  // namespace vidovo::xfer
