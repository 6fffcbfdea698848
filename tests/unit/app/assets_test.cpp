// The embedded front end: the table built from the real front-end build, and the serving rules on a
// small table of our own where the real one cannot show them (fallback order, broken streams).
#include "app/assets.hpp"

#include <sodium.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vidovo::assets;

// The policy most serve tests pass in. Its script-src sits between other directives, so a test can
// see that the hashes land inside that directive and not at the end.
// PolicyGetsTheHashesInItsScriptDirective spells out the result by hand, so a change here needs
// the same change there.
const std::string policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";

// Works out a script's CSP source expression on its own, from the decoded bytes, so the stored
// hashes are compared with something the table did not supply. The form is fixed by CSP: single
// quotes around "sha256-" and the padded standard base64 of the digest.
std::string sha256_source(std::string_view bytes) {
    // Repeated calls are fine: sodium_init answers 1 once the library is already running, and only
    // a negative value is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The length macro counts the terminating zero too: 44 characters for a 32-byte digest, plus
    // one. That zero is what lets the string below be built from the bare array.
    char base64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

// Compares names exactly, case included, and returns the first match. A missing header and an
// empty one both come back as "", so tests that need "no header at all" look at headers.empty()
// instead.
std::string header(const shell::Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return {};
}

// Takes its argument by value, so the caller's list keeps its order. Duplicates stay, so comparing
// two sorted lists still notices a hash stored twice.
std::vector<std::string> sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// Asks for a key that is no page, which leaves just the hashes shared by all pages, without any
// page's inline ones.
std::vector<std::string> global_hashes() { return asset_csp_hashes("/assets/not-a-page.js"); }

std::string page() { return asset_get("/index.html").value_or(""); }

struct ScriptElement {
    std::string src;   // empty for an inline script
    std::string text;  // the exact text between the tags
};

// The page's script elements, read the way a browser reads raw text: up to the first "</script>".
std::vector<ScriptElement> script_elements(const std::string& html) {
    std::vector<ScriptElement> found;
    // Tags are matched in lower case only, and the search resumes just after the start of the last
    // opening tag.
    for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
        const auto open_end = html.find('>', at);
        const auto close = html.find("</script>", open_end);
        // One check after both searches is enough: with no '>' the second search starts at npos
        // and finds nothing either. An unclosed element ends the scan, keeping those already
        // found.
        if (open_end == std::string::npos || close == std::string::npos) break;
        const std::string tag = html.substr(at, open_end - at);
        ScriptElement element;
        // The leading space keeps an attribute such as data-src from matching. The 6 skips the
        // length of the pattern itself, so the value runs from there to the next double quote.
        if (const auto src = tag.find(" src=\""); src != std::string::npos) {
            element.src = tag.substr(src + 6, tag.find('"', src + 6) - (src + 6));
        }
        // Nothing is trimmed, since a CSP hash covers every byte between the tags. For
        // "<script>ab</script>" open_end is 7 and close is 10, so this takes 2 characters from
        // position 8.
        element.text = html.substr(open_end + 1, close - open_end - 1);
        found.push_back(element);
    }
    return found;
}

TEST(AssetTable, EveryEntryIsFoundByItsKeyAndDecodes) {
    const auto entries = asset_iter();
    ASSERT_FALSE(entries.empty());
    std::set<std::string_view> keys;
    std::set<std::string> extensions;
    for (const auto& entry : entries) {
        SCOPED_TRACE(std::string(entry.key));
        EXPECT_TRUE(entry.key.starts_with("/"));
        // insert reports false in second when the key was already in the set, which is how a
        // duplicate shows up.
        EXPECT_TRUE(keys.insert(entry.key).second) << "repeated key";
        EXPECT_FALSE(entry.compressed.empty());
        const auto bytes = asset_get(entry.key);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_FALSE(bytes->empty());
        // Every key needs a dot: without one rfind gives npos and substr throws, which fails the
        // test.
        extensions.insert(std::string(entry.key.substr(entry.key.rfind('.'))));
    }
    EXPECT_TRUE(keys.contains("/index.html"));
    EXPECT_TRUE(keys.contains("/favicon.svg"));
    // An exact set, so a front-end build that gains or loses a kind of file fails here. A new kind
    // also needs a branch in ContentTypeFollowsTheFoundKeyOrTheContent, where whatever is left
    // over counts as a font.
    EXPECT_EQ(extensions, (std::set<std::string>{".css", ".html", ".js", ".json", ".svg", ".txt", ".woff2"}));
}

TEST(AssetTable, LookupsAreExact) {
    using namespace std::string_view_literals;
    // The sv suffix matters for the key with a zero byte: it keeps all 12 characters, while a
    // plain C string would end at the zero and become the valid "/index.html".
    for (const auto key : {""sv, "/"sv, "index.html"sv, "/INDEX.HTML"sv, "/index.htm"sv, "/index.html/"sv,
                           "//index.html"sv, "/index.html\0"sv, "/assets/"sv}) {
        EXPECT_FALSE(asset_get(key).has_value()) << "key \"" << key << "\"";
    }
}

TEST(AssetTable, GlobalHashesAreExactlyTheScriptFiles) {
    std::vector<std::string> expected;
    for (const auto& entry : asset_iter()) {
        if (entry.key.ends_with(".js")) expected.push_back(sha256_source(*asset_get(entry.key)));
    }
    // Without this, two empty lists would compare equal and the test would pass having checked
    // nothing.
    ASSERT_FALSE(expected.empty());
    const auto stored = global_hashes();
    // Sorted on both sides, because the order of the stored hashes need not follow the order of
    // the entries.
    EXPECT_EQ(sorted(stored), sorted(expected));
    // 53 is the two quotes, the 7 characters of "sha256-" and 44 of base64.
    for (const auto& hash : stored) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(AssetTable, PageHasOnlyTheThemeScriptInlineAndItsHashIsStored) {
    const auto elements = script_elements(page());
    std::vector<std::string> inline_texts;
    for (const auto& element : elements) {
        if (element.src.empty()) {
            inline_texts.push_back(element.text);
        } else {
            // Every other script is a file of the table, covered by the global hashes.
            EXPECT_TRUE(element.src.starts_with("/assets/") && element.src.ends_with(".js")) << element.src;
            EXPECT_TRUE(asset_get(element.src).has_value()) << element.src;
            EXPECT_TRUE(element.text.empty());
        }
    }
    // Must stop the test when it fails, as the lines below index the first inline text.
    ASSERT_EQ(inline_texts.size(), 1u);
    EXPECT_NE(inline_texts[0].find("zvstream.theme"), std::string::npos);

    // Order counts here, unlike in the test above: the page's list is the global hashes as stored,
    // followed by its own inline script's.
    auto expected = global_hashes();
    expected.push_back(sha256_source(inline_texts[0]));
    EXPECT_EQ(asset_csp_hashes("/index.html"), expected);

    // One changed character no longer matches, so the policy would block the script.
    std::string edited = inline_texts[0];
    // Flipping the lowest bit of the middle byte always changes it and keeps the length the same.
    edited[edited.size() / 2] ^= 1;
    EXPECT_NE(sha256_source(edited), expected.back());
}

TEST(ServeAsset, PathsWithoutAFileAnswerThePage) {
    // Includes paths that look like files: a missing script is answered with status 200 and the
    // HTML page, not with a 404.
    for (const std::string path : {"", "/", "/computers", "/computers/studio/files", "/assets/missing-0000.js",
                                   "/settings.html", "/index.html"}) {
        SCOPED_TRACE(path);
        const auto response = serve_asset(path, policy);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->content_type, "text/html");
        EXPECT_EQ(response->body, page());
        EXPECT_FALSE(header(*response, "Content-Security-Policy").empty());
    }
}

TEST(ServeAsset, ContentTypeFollowsTheFoundKeyOrTheContent) {
    std::set<std::string> seen;
    for (const auto& entry : asset_iter()) {
        SCOPED_TRACE(std::string(entry.key));
        const auto response = serve_asset(entry.key, policy);
        ASSERT_TRUE(response.has_value());
        // The right side is an optional, so an entry that does not decode compares unequal instead
        // of passing as an empty body.
        EXPECT_EQ(response->body, asset_get(entry.key));
        const auto ext = entry.key.substr(entry.key.rfind('.'));
        const std::string expected = ext == ".html"   ? "text/html"
                                     : ext == ".js"   ? "text/javascript"
                                     : ext == ".css"  ? "text/css"
                                     : ext == ".svg"  ? "image/svg+xml"
                                     : ext == ".json" ? "application/json"
                                     : ext == ".txt"  ? "text/plain; charset=utf-8"
                                                      : "font/woff2";
        EXPECT_EQ(response->content_type, expected);
        // Only pages carry the policy.
        EXPECT_EQ(response->headers.empty(), ext != ".html");
        seen.insert(response->content_type);
    }
    // One type for each of the seven extensions, which shows that the loop met every branch above.
    EXPECT_EQ(seen.size(), 7u);
}

TEST(ServeAsset, PolicyGetsTheHashesInItsScriptDirective) {
    std::string hashes;
    // Each hash brings its own leading space, so the expected texts can append the whole run
    // straight after 'self' or after a bare script-src.
    for (const auto& hash : asset_csp_hashes("/index.html")) hashes += " " + hash;

    // The second case shows the tidying: the directive name matches in any case but keeps its
    // spelling, extra spaces go, and the empty directive after the last semicolon is dropped. The
    // last has neither script-src nor default-src, so the added directive holds the hashes alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {policy,
         "default-src 'self'; script-src 'self'" + hashes + "; style-src 'self' 'unsafe-inline'; object-src 'none'"},
        {"default-src 'self' ;  Script-Src 'self' ;", "default-src 'self'; Script-Src 'self'" + hashes},
        // Without a script directive scripts obeyed default-src; they still do, plus the hashes.
        {"default-src 'self'; img-src data:", "default-src 'self'; img-src data:; script-src 'self'" + hashes},
        {"img-src data:", "img-src data:; script-src" + hashes},
    };
    for (const auto& [given, expected] : cases) {
        const auto response = serve_asset("/", given);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(header(*response, "Content-Security-Policy"), expected) << given;
    }
    // An empty policy means no header, not a header made of the hashes alone.
    EXPECT_TRUE(serve_asset("/", "")->headers.empty());
}

// A Brotli stream holding `text` as one uncompressed meta-block, then the empty last one.
std::vector<std::uint8_t> stored_stream(std::string_view text) {
    // The text must have 1 to 65536 bytes: an empty one would wrap around here, and the length
    // field has 16 bits.
    const auto n = text.size() - 1;  // MLEN - 1, in four nibbles after the window bits
    std::vector<std::uint8_t> out;
    out.reserve(text.size() + 4);
    // The 16 bits of n straddle three bytes: one here, eight in the next, seven in the third,
    // whose top bit marks the block as uncompressed. For "the page" n is 7, giving 0x8b 0x03 0x80
    // before the text.
    out.push_back(static_cast<std::uint8_t>(0x0b | (n & 1) << 7));
    out.push_back(static_cast<std::uint8_t>(n >> 1 & 0xff));
    out.push_back(static_cast<std::uint8_t>(0x80 | n >> 9));
    for (const char c : text) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0x03);
    return out;
}

// A table of our own, with a seed found the way the build finds it.
class Fixture {
public:
    explicit Fixture(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files) : files_(std::move(files)) {
        // Loops over the member because the parameter has already been moved from.
        for (const auto& [key, data] : files_) entries_.push_back({key, data});
        // A power of two, so that masking with size - 1 picks a slot. The keys must be distinct
        // and no more than 64, or no seed is free of clashes and the search never ends.
        std::size_t size = 64;
        for (std::uint64_t seed = 0;; ++seed) {
            slots_.assign(size, 0);
            bool clash = false;
            for (std::size_t i = 0; i < entries_.size() && !clash; ++i) {
                // A slot holds the entry's index plus one, leaving 0 to mean free. The clash is
                // noted before the slot is overwritten, and the next seed starts from cleared
                // slots.
                auto& slot = slots_[detail::key_hash(seed, entries_[i].key) & (size - 1)];
                clash = slot != 0;
                slot = static_cast<std::uint16_t>(i + 1);
            }
            if (!clash) {
                table_ = {seed, slots_, entries_, {}, {}};
                break;
            }
        }
    }
    // The reference is good only as long as the fixture; a temporary one lasts to the end of its
    // full expression, which is enough for a single serve call.
    const detail::Table& table() const { return table_; }

private:
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files_;
    std::vector<Entry> entries_;
    std::vector<std::uint16_t> slots_;
    detail::Table table_{};
};

TEST(ServeAsset, FallbacksComeInOrder) {
    Fixture fixture({
        {"/index.html", stored_stream("the page")},
        {"/about.html", stored_stream("about")},
        {"/docs/index.html", stored_stream("docs")},
        {"/guide.html", stored_stream("guide.html")},
        {"/guide/index.html", stored_stream("guide/index.html")},
        {"/plain", stored_stream("plain")},
        {"/plain.html", stored_stream("plain.html")},
    });
    // The order is the exact key, then the path with ".html", then with "/index.html", then the
    // page. "/guide" could match two files and gets guide.html; "/docs/index" gains ".html" and
    // finds docs. A trailing slash matches neither form, so "/docs/" gets the page.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/plain", "plain"},    {"/guide", "guide.html"}, {"/about", "about"},      {"/docs", "docs"},
        {"/docs/", "the page"}, {"/about/", "the page"},  {"/nothing", "the page"}, {"", "the page"},
        {"/", "the page"},      {"/about.html", "about"}, {"/docs/index", "docs"},
    };
    for (const auto& [path, body] : cases) {
        const auto response = detail::serve(fixture.table(), path, policy);
        ASSERT_TRUE(response.has_value()) << path;
        EXPECT_EQ(response->body, body) << path;
    }
    // With no "/index.html" there is nothing left to fall back on, and the answer is empty. The
    // same holds for a table without slots or entries.
    EXPECT_FALSE(detail::serve(Fixture({{"/about.html", stored_stream("about")}}).table(), "/x", policy));
    EXPECT_FALSE(detail::serve(detail::Table{}, "/", policy));
}

TEST(ServeAsset, UnknownKindsAreSniffedOrSentAsBytes) {
    // Only the first four bytes can name a font, so the three of "wOF" are too few. JSON is not
    // recognised by content: "{}" is JSON under .json but plain bytes under .map.
    Fixture fixture({
        {"/index.html", stored_stream("the page")},
        {"/a.bin", stored_stream("wOFF....")},
        {"/b", stored_stream("wOF2....")},
        {"/c.dat", stored_stream("wOF")},
        {"/d.map", stored_stream("{}")},
        {"/e.json", stored_stream("{}")},
    });
    for (const auto& [path, type] :
         std::vector<std::pair<std::string, std::string>>{{"/a.bin", "font/woff"},
                                                          {"/b", "font/woff2"},
                                                          {"/c.dat", "application/octet-stream"},
                                                          {"/d.map", "application/octet-stream"},
                                                          {"/e.json", "application/json"}}) {
        const auto response = detail::serve(fixture.table(), path, policy);
        ASSERT_TRUE(response.has_value()) << path;
        EXPECT_EQ(response->content_type, type) << path;
        EXPECT_TRUE(response->headers.empty());
    }
}

TEST(ServeAsset, BrokenStreamsAreNotFound) {
    auto cut = stored_stream("the page");
    // Drops the closing empty block: all the text is there, but the stream never says it has
    // ended.
    cut.pop_back();
    auto trailing = stored_stream("the page");
    trailing.push_back(0);
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> broken = {
        {"cut short", cut}, {"bytes after the end", trailing}, {"garbage", {0xff, 0xff, 0xff, 0xff}}, {"empty", {}}};
    for (const auto& [what, stream] : broken) {
        EXPECT_FALSE(detail::decode(stream).has_value()) << what;
        // A found key that does not decode is not replaced by the page.
        Fixture fixture({{"/index.html", stored_stream("the page")}, {"/app.js", stream}});
        EXPECT_FALSE(detail::serve(fixture.table(), "/app.js", policy).has_value()) << what;
    }
    // The unaltered stream decodes, so the refusals above come from the damage and not from the
    // way stored_stream builds its bytes.
    EXPECT_EQ(detail::decode(stored_stream("the page")), "the page");
}

}  // namespace
