// Zstandard chunks from a daemon, fed as 2 bytes of expected length then the data. What the
// decoder accepts unpacks to exactly the expected bytes, as the reference decoder unpacks them;
// and a chunk packed here is taken back whole at its own length and at no other.
#include <zstd.h>

#include "fuzz.hpp"
#include "xfer/download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t expected = std::size_t{data[0]} << 8 | data[1];
    const auto encoded = fuzz::bytes(data + 2, size - 2);

    const auto decoded = vidovo::xfer::decode_zstd_chunk(encoded, expected);
    if (decoded) {
        FUZZ_REQUIRE(decoded->size() == expected);
        std::string reference(expected + 1, '\0');
        const auto n = ZSTD_decompress(reference.data(), reference.size(), encoded.data(), encoded.size());
        FUZZ_REQUIRE(!ZSTD_isError(n) && n == expected && reference.compare(0, n, *decoded) == 0);
    } else {
        FUZZ_REQUIRE(!decoded.error().message.empty());
    }

    std::string packed(ZSTD_compressBound(encoded.size()), '\0');
    const auto length = ZSTD_compress(packed.data(), packed.size(), encoded.data(), encoded.size(), 1);
    FUZZ_REQUIRE(!ZSTD_isError(length));
    packed.resize(length);
    const auto whole = vidovo::xfer::decode_zstd_chunk(packed, encoded.size());
    FUZZ_REQUIRE(whole && *whole == encoded);
    FUZZ_REQUIRE(!vidovo::xfer::decode_zstd_chunk(packed, encoded.size() + 1));
    if (!encoded.empty()) FUZZ_REQUIRE(!vidovo::xfer::decode_zstd_chunk(packed, encoded.size() - 1));
    return 0;
}
