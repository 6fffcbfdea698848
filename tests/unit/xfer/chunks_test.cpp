// The pieces of a chunk fetch that need no daemon: Zstandard decoding with its output cap and
// window limit, the Content-Range check, and chunk geometry.
#include <zstd.h>

#include <limits>

#include <gtest/gtest.h>

#include "xfer/download.hpp"

namespace vidovo::xfer {
namespace {

std::string packed(std::string_view data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const auto n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    out.resize(n);
    return out;
}

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 7);
    return data;
}

// A frame with one raw block of `payload`, written by hand so its header can claim any window.
std::string raw_frame(std::string_view header_after_magic, std::string_view payload) {
    std::string frame = "\x28\xb5\x2f\xfd";
    frame += header_after_magic;
    const std::uint32_t block = 1u | (static_cast<std::uint32_t>(payload.size()) << 3);  // last, raw
    frame += static_cast<char>(block & 0xff);
    frame += static_cast<char>((block >> 8) & 0xff);
    frame += static_cast<char>((block >> 16) & 0xff);
    frame += payload;
    return frame;
}

TEST(ZstdChunkTest, DecodesToExactlyTheChunk) {
    const auto data = pattern(300 * 1024);
    const auto decoded = decode_zstd_chunk(packed(data), data.size());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded.value(), data);

    // Two frames one after the other make one chunk.
    const auto twice = decode_zstd_chunk(packed(data.substr(0, 1000)) + packed(data.substr(1000)), data.size());
    ASSERT_TRUE(twice) << twice.error().message;
    EXPECT_EQ(twice.value(), data);
}

TEST(ZstdChunkTest, WrongLengthsAndBadDataFail) {
    const auto data = pattern(100000);
    const auto frame = packed(data);
    struct Case {
        std::string what;
        std::string input;
        std::uint64_t expected;
        std::string message;
    };
    const Case cases[] = {
        {"one byte fewer than the chunk", frame, 100001, "a compressed chunk unpacked to 100000 of 100001 bytes"},
        // Decoding stops one byte past the chunk: a small chunk never costs the whole output.
        {"one byte more", frame, 99999, "a compressed chunk unpacked to 100000 of 99999 bytes"},
        {"far more", frame, 1000, "a compressed chunk unpacked to 1001 of 1000 bytes"},
        {"cut short", frame.substr(0, frame.size() - 1), 100000, "bad zstd data: "},
        {"trailing garbage", frame + "junk", 100000, "bad zstd data: "},
        {"not zstd", "plain bytes, not a frame", 24, "bad zstd data: "},
        {"empty", "", 1, "bad zstd data: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoded = decode_zstd_chunk(c.input, c.expected);
        ASSERT_FALSE(decoded);
        EXPECT_TRUE(decoded.error().message.starts_with(c.message)) << decoded.error().message;
    }
}

TEST(ZstdChunkTest, WindowsAbove128MiBAreRefused) {
    // Frame header descriptor 0 (window descriptor follows); window 2^(10 + exponent).
    const auto window_2_27 = raw_frame(std::string("\x00\x88", 2), "hello");
    const auto ok = decode_zstd_chunk(window_2_27, 5);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok.value(), "hello");

    const auto window_2_28 = raw_frame(std::string("\x00\x90", 2), "hello");
    const auto refused = decode_zstd_chunk(window_2_28, 5);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("bad zstd data: "));

    // A single-segment frame's window is its content size: 200 MiB declared.
    const std::uint32_t size = 200u << 20;
    std::string header = "\xa0";
    for (int i = 0; i < 4; ++i) header += static_cast<char>((size >> (8 * i)) & 0xff);
    const auto big = decode_zstd_chunk(raw_frame(header, "hello"), 5);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().message.starts_with("bad zstd data: "));
}

TEST(ZstdChunkTest, AFrameMustUnpackToTheSizeItDeclares) {
    // Single segment, checksum, content size 51 in one byte; then an empty raw block that is the
    // last one, and the checksum of nothing. It unpacks to no bytes at all.
    const std::string header("\x24\x33", 2);
    std::string lying = "\x28\xb5\x2f\xfd" + header + std::string("\x01\x00\x00", 3);
    std::string nothing(ZSTD_compressBound(0), '\0');
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    nothing.resize(ZSTD_compress2(cctx, nothing.data(), nothing.size(), "", 0));
    ZSTD_freeCCtx(cctx);
    lying += nothing.substr(nothing.size() - 4);  // the checksum of no bytes

    const auto decoded = decode_zstd_chunk(lying, 0);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "bad zstd data: a frame unpacked to 0 bytes, not the 51 its header declares");

    // Frames that declare their sizes truly, one after another, are taken.
    const auto data = pattern(5000);
    const auto both = decode_zstd_chunk(packed(data.substr(0, 51)) + packed(data.substr(51)), data.size());
    ASSERT_TRUE(both) << both.error().message;
    EXPECT_EQ(both.value(), data);
}

TEST(ContentRangeTest, StartMustBeTheOffset) {
    struct Case {
        std::string value;
        std::uint64_t offset;
        bool ok;
    };
    const Case cases[] = {
        {"bytes 0-99/100", 0, true},
        {"bytes 0-99/*", 0, true},
        {"bytes +0-99/100", 0, true},
        {"bytes 0", 0, true},
        {"bytes 8388608-10000000/10000001", 8388608, true},
        {"bytes  0-99/100", 0, false},
        {"octets 0-99/100", 0, false},
        {"Bytes 0-99/100", 0, false},
        {"bytes 1-99/100", 0, false},
        {"bytes -0-99/100", 0, false},
        {"bytes ++0-99/100", 0, false},
        {"bytes -99/100", 0, false},
        {"bytes 0x0-99/100", 0, false},
        {"bytes 18446744073709551616-1/2", 0, false},
        {"bytes 0-99/100\x7f", 0, false},
        {"bytes 0-99/100\xc3\xa9", 0, false},
        {"bytes 0-99\t/100", 0, true},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(content_range_starts_at(c.value, c.offset), c.ok);
    }
}

TEST(ChunkGeometryTest, LastChunkAndOverflow) {
    constexpr std::uint64_t mib4 = 4 * 1024 * 1024;
    EXPECT_EQ(chunk_offset(2, mib4), 8388608u);
    EXPECT_EQ(chunk_length(2, mib4, 10000001), 1611393u);  // bytes 8,388,608 to 10,000,000
    EXPECT_EQ(chunk_length(0, mib4, 10), 10u);
    EXPECT_EQ(chunk_length(3, mib4, 10000001), 0u);
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(chunk_offset(max / 2, mib4), max);
    EXPECT_EQ(chunk_length(max / 2, mib4, max), 0u);
}

}  // namespace
}  // namespace vidovo::xfer
