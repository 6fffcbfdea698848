// Resume records read back from the target folder, where anyone may have written them. A record
// that parses writes back to a text that parses to the same record, and the chunks it marks as
// written never reach past the end of the file they are applied to.
#include "fuzz.hpp"
#include "xfer/download.hpp"

namespace {

using vidovo::xfer::PartState;

bool same(const PartState& a, const PartState& b) {
    return a.v == b.v && a.zaduzu == b.zaduzu && a.size == b.size && a.etag == b.etag && a.chunk == b.chunk &&
           a.done == b.done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = vidovo::xfer::parse_part_state(fuzz::bytes(data, size));
    if (!parsed) return 0;

    const std::string written = vidovo::xfer::write_part_state(*parsed);
    const auto again = vidovo::xfer::parse_part_state(written);
    FUZZ_REQUIRE(again && same(*again, *parsed));
    FUZZ_REQUIRE(vidovo::xfer::write_part_state(*again) == written);

    // The engine lays the record over the file it is resuming, in as many chunks as that file has
    // (kept small here: the bitmap is one byte per chunk).
    const std::uint64_t chunk = vidovo::xfer::clamp_chunk(parsed->chunk);
    const std::uint64_t count = std::min<std::uint64_t>(parsed->size / chunk + (parsed->size % chunk != 0), 1 << 16);
    const auto bitmap = vidovo::xfer::ranges_to_bitmap(count, parsed->done);
    FUZZ_REQUIRE(bitmap.size() == count);
    std::uint64_t marked = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (bitmap[i] == 0) continue;
        ++marked;
        const bool listed = std::any_of(parsed->done.begin(), parsed->done.end(),
                                        [i](const auto& range) { return range.first <= i && i < range.second; });
        FUZZ_REQUIRE(listed && bitmap[i] == 1);
    }
    // Saved again, the bitmap gives ordered, separate ranges inside the file that mark the same chunks.
    const auto ranges = vidovo::xfer::bitmap_to_ranges(bitmap);
    std::uint64_t covered = 0, previous_end = 0;
    for (const auto& [first, end] : ranges) {
        FUZZ_REQUIRE(first < end && end <= count);
        FUZZ_REQUIRE(covered == 0 || first > previous_end);
        covered += end - first;
        previous_end = end;
    }
    FUZZ_REQUIRE(covered == marked);
    FUZZ_REQUIRE(vidovo::xfer::ranges_to_bitmap(count, ranges) == bitmap);
    return 0;
}
