#include "app/assets.hpp"

#include <memory>

#include <brotli/decode.h>

namespace vidovo::assets {

namespace detail {

std::uint64_t key_hash(std::uint64_t seed, std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3u;
    h ^= seed * 0x9e3779b97f4a7c15u;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    h ^= h >> 33;
    return h;
}

const Entry* find(const Table& table, std::string_view key) {
    if (table.slots.empty()) return nullptr;
    const auto slot = detail::key_hash(table.seed, key) & (table.slots.size() - 1);
    const auto index = table.slots[slot];
    if (index == 0) return nullptr;
    const Entry& entry = table.entries[index - 1];
    return entry.key == key ? &entry : nullptr;
}

// One complete Brotli stream and nothing after it, or nothing at all.
std::optional<std::string> decode(std::span<const std::uint8_t> compressed) {
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::string out;
    out.reserve(compressed.size());
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        if (out.size() == out.capacity()) out.reserve(out.capacity() * 2 + 4096);
        const std::size_t used = out.size();
        out.resize(out.capacity());
        std::size_t available_out = out.size() - used;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
        const auto result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.resize(out.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::nullopt;  // bytes after the stream's end
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream stops early
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

}  // namespace detail

namespace {

std::string content_type(std::string_view key, std::string_view body) {
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".js")) return "text/javascript";
    if (key.ends_with(".css")) return "text/css";
    if (key.ends_with(".svg")) return "image/svg+xml";
    // The open-source notices: their table and licence texts.
    if (key.ends_with(".json")) return "application/json";
    if (key.ends_with(".txt")) return "text/plain; charset=utf-8";
    if (body.starts_with("wOF2")) return "font/woff2";
    if (body.starts_with("wOFF")) return "font/woff";
    return "application/octet-stream";
}

// This file is built alone as the assets library (ui/CMakeLists.txt), which the core library (base/
// and the rest of src/) links; it cannot link base/ back, so it keeps its own trim and case fold.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string_view directive_name(std::string_view directive) {
    return directive.substr(0, directive.find_first_of(" \t"));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Directive names are ASCII and compared without regard to case.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The policy with `hashes` added to its script-src directive. A policy without one gets a
// script-src made from its default-src, which is what scripts obeyed before.
std::string with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    std::vector<std::string> directives;
    std::string_view fallback;
    bool has_script_src = false;
    for (std::size_t start = 0; start <= policy.size();) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        const auto directive = trim(policy.substr(start, end - start));
        start = end + 1;
        if (directive.empty()) continue;
        std::string text(directive);
        if (same_name(directive_name(directive), "script-src")) {
            has_script_src = true;
            for (const auto& hash : hashes) text += " " + hash;
        } else if (same_name(directive_name(directive), "default-src")) {
            fallback = directive.substr(directive_name(directive).size());
        }
        directives.push_back(std::move(text));
    }
    if (!has_script_src) {
        std::string text = "script-src";
        if (const auto sources = trim(fallback); !sources.empty()) text += " " + std::string(sources);
        for (const auto& hash : hashes) text += " " + hash;
        directives.push_back(std::move(text));
    }
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive;
    }
    return out;
}

}  // namespace

namespace detail {

std::vector<std::string> csp_hashes(const Table& table, std::string_view html_key) {
    std::vector<std::string> hashes(table.global_hashes.begin(), table.global_hashes.end());
    for (const auto& page : table.pages) {
        if (page.key == html_key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    }
    return hashes;
}

std::optional<shell::Response> serve(const Table& table, std::string_view path, std::string_view csp) {
    const std::string key = path.empty() || path == "/" ? "/index.html" : std::string(path);
    const Entry* entry = nullptr;
    for (const auto& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if ((entry = find(table, candidate))) break;
    }
    if (!entry) return std::nullopt;
    auto body = decode(entry->compressed);
    if (!body) return std::nullopt;

    shell::Response response;
    response.content_type = content_type(entry->key, *body);
    if (response.content_type == "text/html" && !csp.empty()) {
        response.headers.emplace_back("Content-Security-Policy",
                                      with_script_hashes(csp, csp_hashes(table, entry->key)));
    }
    response.body = std::move(*body);
    return response;
}

}  // namespace detail

std::optional<std::string> asset_get(std::string_view key) {
    const Entry* entry = detail::find(detail::table, key);
    if (!entry) return std::nullopt;
    return detail::decode(entry->compressed);
}

std::vector<std::string> asset_csp_hashes(std::string_view html_key) {
    return detail::csp_hashes(detail::table, html_key);
}

std::vector<Entry> asset_iter() { return {detail::table.entries.begin(), detail::table.entries.end()}; }

std::optional<shell::Response> serve_asset(std::string_view path, std::string_view csp) {
    return detail::serve(detail::table, path, csp);
}

}  // namespace vidovo::assets
