// Base64 through libsodium, the two ways text goes into the log, and times as text.
#include <sodium.h>

#include <ctime>

#include "standin.hpp"

namespace standin {

std::string base64_encode(std::string_view bytes) {
    const auto variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(out.size() - 1);  // the encoder's terminating NUL
    return out;
}

std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// The JSON library is the judge: whatever it would refuse to write is not text for the log.
bool is_utf8(std::string_view bytes) {
    try {
        (void)json(std::string(bytes)).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

void put_text(json& entry, const std::string& key, std::string_view bytes) {
    entry[key] = std::string(bytes);
    if (!is_utf8(bytes)) entry[key + "_b64"] = base64_encode(bytes);
}

std::string dump_line(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

std::string utc_text(std::time_t t) {
    std::tm tm{};
    char text[32];
    if (!::gmtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
    return text;
}

}  // namespace standin
