#include "base/base64.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace vidovo {
namespace {

constexpr std::uint8_t invalid = 0xFF;
constexpr char pad = '=';

constexpr std::array<std::uint8_t, 256> decode_table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
    return Error{"", "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The decoder reports the first fault in the order a reader meets it: a stray byte at the very end
// of a length that cannot be Base64, then the complete groups of four before the last group, then
// the last group with its padding, then the unused bits of the last symbol.
Result<std::string> base64_decode(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    if (rem == 1) {
        unsigned char last = byte_at(len - 1);
        if (last != pad && decode_table[last] == invalid) return invalid_symbol(len - 1, last);
    }
    std::size_t body = len - rem;
    if (rem == 0) body = body >= 4 ? body - 4 : 0;

    std::string out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            unsigned char b = byte_at(i + j);
            if (decode_table[b] == invalid) return invalid_symbol(i + j, b);
            group = group << 6 | decode_table[b];
        }
        out.push_back(static_cast<char>(group >> 16));
        out.push_back(static_cast<char>(group >> 8 & 0xFF));
        out.push_back(static_cast<char>(group & 0xFF));
    }

    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0, padding = 0, first_padding = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < len; ++k) {
        unsigned char b = byte_at(body + k);
        if (b == pad) {
            if (k < 2) return invalid_symbol(body + k, b);
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        if (padding > 0) return invalid_symbol(body + first_padding, pad);
        if (decode_table[b] == invalid) return invalid_symbol(body + k, b);
        last_symbol = b;
        morsels[count++] = decode_table[b];
    }
    if (len > 0 && count < 2) return Error{"", "Invalid input length: " + std::to_string(body + count)};
    if ((padding + count) % 4 != 0) return Error{"", "Invalid padding"};

    const std::size_t tail_bytes = count * 6 / 8;
    const std::uint32_t bits = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                               std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
    const std::uint32_t unused = tail_bytes == 0 ? ~0u : ~0u >> (tail_bytes * 8);
    if (count > 0 && (bits & unused) != 0)
        return Error{"", "Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                             std::to_string(body + count - 1) + "."};
    for (std::size_t i = 0; i < tail_bytes; ++i) out.push_back(static_cast<char>(bits >> (24 - 8 * i) & 0xFF));
    return out;
}

}  // namespace vidovo
