// The stand-in daemon's file routes as a transfer client meets them: resumable uploads whose
// finish checks the file's BLAKE3 (against b3sum), stat with and without the digest, ranged gets
// with If-Range and Zstandard, captures, listings, and every scripted fault. Free loopback ports,
// a throw-away home folder.
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "standins/daemon/client.hpp"
#include "support/leaf_support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// 256 KiB, the smallest chunk size the daemon grants on request. File sizes below are built from
// it so that the number of chunks is known.
constexpr std::uint64_t min_chunk = 262'144;

// The defaults describe a request that got no complete header back: status 0, no headers and an
// empty body. stated_length is kept apart from body.size() so that a test can compare what was
// promised with what came.
struct answer {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    beast::error_code error;  // how the read ended when not cleanly (time-out, reset)
    std::uint64_t stated_length = 0;

    // Throws when the body is not JSON, which fails the test at that point.
    json as_json() const { return json::parse(body); }
    bool has(const std::string& name) const { return headers.contains(name); }
};

// One request on its own connection, read to the end of the connection as raw bytes, so that a
// body shorter or longer than stated shows as it arrived.
answer call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
            const std::vector<std::pair<std::string, std::string>>& headers = {},
            std::chrono::milliseconds limit = 5s) {
    // The request is written by hand and asks the server to close, so the end of the connection
    // marks the end of the answer and no HTTP parser trims or rejects a body of the wrong length.
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // PUT and POST state a length even for an empty body, as Content-Length: 0; a GET without a
    // body states none.
    if (!body.empty() || method == "PUT" || method == "POST")
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    raw += "\r\n" + body;

    asio::io_context io;
    beast::tcp_stream stream(io);
    std::string in;
    answer got;
    // The deadline of a tcp_stream works on asynchronous operations, which is why this blocking
    // function uses handlers. It is set once, so connect, write and read share the one limit, and
    // running out of it ends the pending step with beast::error::timeout.
    stream.expires_after(limit);
    stream.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](beast::error_code ec) {
        if (ec) {
            got.error = ec;
            return;
        }
        asio::async_write(stream, asio::buffer(raw), [&](beast::error_code wec, std::size_t) {
            if (wec) {
                got.error = wec;
                return;
            }
            // Without a completion condition the read goes on until an error. End of file is thus
            // the normal end and is not recorded; a reset or a time-out is.
            asio::async_read(stream, asio::dynamic_buffer(in), [&](beast::error_code rec, std::size_t) {
                if (rec != asio::error::eof) got.error = rec;
            });
        });
    });
    // Returns when no handler is left to run, so the locals that the handlers hold by reference
    // outlive them.
    io.run();

    const auto end = in.find("\r\n\r\n");
    // A stalled or reset connection ends here, with status 0 and the error set above.
    if (end == std::string::npos) return got;
    std::istringstream head(in.substr(0, end));
    std::string line;
    std::getline(head, line);
    // "HTTP/1.1 " takes nine characters, so the three from index 9 are the code: "HTTP/1.1 206
    // Partial Content" gives 206.
    got.status = static_cast<unsigned>(std::stoul(line.substr(9, 3)));
    while (std::getline(head, line)) {
        // getline splits at the line feed and leaves the carriage return, which would otherwise
        // become part of the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Spaces after the colon are skipped. If a name comes twice, the later value replaces the
        // earlier one.
        got.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    got.body = in.substr(end + 4);
    if (got.has("content-length")) got.stated_length = std::stoull(got.headers["content-length"]);
    return got;
}

// Gets the expected digest from the b3sum program, so the daemon's hashing is checked against a
// separate implementation. The program must be on the PATH of the test run.
std::string b3sum(const fs::path& file) {
    const std::string command = "b3sum --no-names '" + file.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run b3sum");
    char line[128] = {};
    // The outcome is kept until after pclose, so the pipe is closed before a throw as well.
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // popen starts a shell and succeeds even when that shell finds no such program; the lack of
    // output is what shows it.
    if (!got) throw std::runtime_error("b3sum printed nothing");
    std::string digest = line;
    while (!digest.empty() && std::isspace(static_cast<unsigned char>(digest.back()))) digest.pop_back();
    return digest;
}

// The same seed gives the same bytes on each run, because the standard fixes the output of
// mt19937. A failure can therefore be repeated with identical data.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

void write_file(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Large bodies compared without printing them: the sizes and the first byte that differs.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    // Stops at the shorter length when one string is the start of the other: "ab" against "abc"
    // reports byte 2.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return testing::AssertionFailure() << got.size() << " bytes, expected " << want.size() << "; they differ from byte "
                                       << at;
}

// expected must be at least the unpacked size, or Zstandard reports an error and this throws. A
// smaller result is cut to its real length, so a later comparison shows the shortage.
std::string unzstd(const std::string& packed, std::size_t expected) {
    std::string out(expected, '\0');
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

// Gives each test its own home folder and its own daemon with a local and a peer listener. The
// helpers talk to the local one; a test that wants the peer uses call with that port.
class StandinFiles : public testing::Test {
protected:
    StandinFiles() : home_(make_home()), zvd_({{"local", "127.0.0.1:0"}, {"peer-a", "127.0.0.1:0"}}, scenario()) {}
    ~StandinFiles() override {
        // The error code overload keeps a failed removal from throwing out of the destructor. The
        // daemon is still running at this point, since members are destroyed after this body.
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    json scenario(json extra = json::object()) const {
        json s = {{"files", {{"home", home_.string()}}}};
        // update replaces whole top-level keys and does not merge below them. A test that passes
        // its own "files" object must therefore repeat "home" in it, or the daemon would be left
        // without this folder.
        s.update(extra);
        return s;
    }
    // Throws std::runtime_error when the daemon refuses the scenario, which the last test relies
    // on.
    void set(json extra) { zvd_.set_scenario(scenario(std::move(extra))); }

    answer req(const std::string& method, const std::string& target, const std::string& body = {},
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               std::chrono::milliseconds limit = 5s) {
        return call(zvd_.port("local"), method, target, body, headers, limit);
    }
    // Opens an upload, or resumes one, and returns the daemon's description of the session. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    json start(const std::string& path, std::uint64_t size, bool fresh = false, std::uint64_t chunk = min_chunk) {
        const auto a = req("POST", "/v1/files/upload",
                           json({{"path", path}, {"size", size}, {"chunk_size", chunk}, {"fresh", fresh}}).dump());
        EXPECT_EQ(a.status, 200u) << a.body;
        return a.as_json();
    }
    answer put(const json& session, std::uint64_t n, const std::string& data) {
        // The chunk size comes from the session, since the daemon may grant another than was
        // asked. substr shortens the last chunk by itself: with 5 * 262144 + 1000 bytes, chunk 5
        // starts at 1310720 and holds 1000.
        const auto c = session["chunk_size"].get<std::uint64_t>();
        return req("PUT", "/v1/files/upload/" + session["id"].get<std::string>() + "/" + std::to_string(n),
                   data.substr(n * c, c));
    }
    answer finish(const json& session, const std::string& digest) {
        return req("POST", "/v1/files/upload/" + session["id"].get<std::string>() + "/finish",
                   json({{"blake3", digest}, {"mtime_ns", nullptr}}).dump());
    }

    // Static because it runs while the members are still being initialised. mkdtemp writes the
    // final name into the string's own buffer.
    static fs::path make_home() {
        std::string pattern = (fs::temp_directory_path() / "standin-files-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a home folder");
        return pattern;
    }

    // Must stay declared before zvd_: members are initialised in declaration order, and the
    // daemon's first scenario reads this path.
    fs::path home_;
    standin::daemon_process zvd_;
};

TEST_F(StandinFiles, UploadResumesFromTheChunksItHoldsAndFinishesOnlyWithTheFilesDigest) {
    const std::string data = random_bytes(min_chunk * 5 + 1000, 1);  // six chunks, the last one short
    write_file(home_ / "source", data);
    const std::string digest = b3sum(home_ / "source");

    const json s = start("~/target.bin", data.size());
    EXPECT_EQ(s["chunk_size"], min_chunk);
    EXPECT_EQ(s["done"], json::array());
    // Chunk 2 is left out on purpose, so that the held chunks form two separate ranges.
    for (std::uint64_t n : {0, 1, 3}) EXPECT_EQ(put(s, n, data).as_json(), json({{"ok", true}}));

    // A second start for the same file is the same session, telling what it already holds.
    const json again = start("~/target.bin", data.size());
    EXPECT_EQ(again["id"], s["id"]);
    // The ranges are half open: chunks 0 and 1 give [0,2] and chunk 3 gives [3,4].
    EXPECT_EQ(again["done"], json::parse("[[0,2],[3,4]]"));

    const auto early = finish(s, digest);
    EXPECT_EQ(early.status, 409u);
    EXPECT_EQ(early.as_json()["error"], "incomplete");
    // The gaps among the six chunks in the same half-open form: chunk 2, then chunks 4 and 5.
    EXPECT_EQ(early.as_json()["missing"], json::parse("[[2,3],[4,6]]"));

    // Sent out of order, with the short last chunk before the ones in the middle.
    for (std::uint64_t n : {5, 2, 4}) EXPECT_EQ(put(s, n, data).status, 200u);
    // Until the finish the bytes gather in a sibling with this suffix, which has to be gone once
    // the target is in place.
    EXPECT_TRUE(fs::exists(home_ / "target.bin.standin-part"));
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto done = finish(s, upper);  // the same digest in other letter case
    ASSERT_EQ(done.status, 200u) << done.body;
    // The answer carries the digest in lower case although it was sent in upper case.
    EXPECT_EQ(done.as_json(),
              json({{"path", (home_ / "target.bin").string()}, {"size", data.size()}, {"blake3", digest}}));
    EXPECT_TRUE(same_bytes(leaf_test::read_file(home_ / "target.bin"), data));
    EXPECT_FALSE(fs::exists(home_ / "target.bin.standin-part"));
    EXPECT_EQ(put(s, 0, data).status, 404u) << "the session ends with the finish";

    // A chunk sent again after the digest passed it, with other bytes: the digest must follow.
    std::string changed = data;
    // Byte 10 lies in chunk 0, so resending that chunk alone turns the upload into the changed
    // file.
    changed[10] ^= 1;
    write_file(home_ / "changed", changed);
    // Asking for a fresh upload gives a new session even though target.bin already exists with the
    // same size.
    const json t = start("~/target.bin", data.size(), true);
    EXPECT_NE(t["id"], s["id"]);
    for (std::uint64_t n = 0; n < 6; ++n) put(t, n, data);
    EXPECT_EQ(put(t, 0, changed).status, 200u);
    // A digest taken from the chunks as they first arrived would describe the old data and turn
    // this finish into a 409.
    EXPECT_EQ(finish(t, b3sum(home_ / "changed")).status, 200u);
    EXPECT_TRUE(same_bytes(leaf_test::read_file(home_ / "target.bin"), changed));
}

TEST_F(StandinFiles, AWrongDigestDropsTheSessionAndEmptyFilesFinishAtOnce) {
    // One byte more than a chunk makes two chunks, the second a single byte long.
    const std::string data = random_bytes(min_chunk + 1, 2);
    const json s = start((home_ / "x.bin").string(), data.size());
    put(s, 0, data);
    put(s, 1, data);
    // The digest has the right length, so the refusal comes from comparing it with the received
    // bytes and not from its form.
    const auto bad = finish(s, std::string(64, '0'));
    EXPECT_EQ(bad.status, 409u);
    EXPECT_EQ(bad.as_json()["error"], "checksum_mismatch");
    EXPECT_EQ(bad.as_json()["integrity_failed"], true);
    EXPECT_FALSE(fs::exists(home_ / "x.bin"));
    EXPECT_FALSE(fs::exists(home_ / "x.bin.standin-part"));
    EXPECT_EQ(put(s, 0, data).as_json(), json({{"error", "not_found"}, {"message", "no such upload session"}}));

    write_file(home_ / "empty", "");
    // A file of size 0 has no chunks to send, so the finish follows the start directly.
    const json e = start("~/e.bin", 0);
    EXPECT_EQ(e["done"], json::array());
    const auto ok = finish(e, b3sum(home_ / "empty"));
    EXPECT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(fs::file_size(home_ / "e.bin"), 0u);
}

TEST_F(StandinFiles, UploadRefusals) {
    // A live session of two chunks, 0 and 1, so that the cases with its id fail for their own
    // reason and not for a missing session.
    const json s = start("~/r.bin", min_chunk * 2);
    const std::string id = s["id"];
    // Chunk 2 is the first number past the end and comes with a body of the right length, while
    // "short" has a valid number and the wrong length. The path "~" names the home folder itself,
    // which cannot be an upload target.
    const struct {
        std::string method, target, body;
        unsigned status;
        std::string error;
    } cases[] = {
        {"POST", "/v1/files/upload", "not json", 400, "bad_request"},
        {"POST", "/v1/files/upload", R"({"path":"~/a","size":-1,"chunk_size":4})", 400, "bad_request"},
        {"POST", "/v1/files/upload", R"({"path":"relative","size":1,"chunk_size":4})", 400, "bad_request"},
        {"POST", "/v1/files/upload", R"({"path":"~/no/such/folder/a","size":1,"chunk_size":4})", 404, "not_found"},
        {"POST", "/v1/files/upload", R"({"path":"~","size":1,"chunk_size":4})", 400, "bad_request"},
        {"PUT", "/v1/files/upload/" + id + "/0", "short", 400, "bad_request"},
        {"PUT", "/v1/files/upload/" + id + "/2", std::string(min_chunk, 'x'), 400, "bad_request"},
        {"PUT", "/v1/files/upload/" + id + "/x", std::string(min_chunk, 'x'), 400, "bad_request"},
        {"PUT", "/v1/files/upload/nope/0", std::string(min_chunk, 'x'), 404, "not_found"},
        {"POST", "/v1/files/upload/" + id + "/finish", "{}", 400, "bad_request"},
        {"POST", "/v1/files/upload/" + id + "/other", "{}", 404, "not_found"},
    };
    for (const auto& c : cases) {
        const auto a = req(c.method, c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 60) << ": " << a.body;
        EXPECT_EQ(a.as_json()["error"], c.error) << c.target;
    }

    // The asked chunk size is kept within 256 KiB..16 MiB unless the scenario forces one.
    EXPECT_EQ(start("~/c1", 10, false, 1)["chunk_size"], min_chunk);
    // Asks for 1 GiB and gets the upper bound, 16 MiB.
    EXPECT_EQ(start("~/c2", 10, false, std::uint64_t(1) << 30)["chunk_size"], 16'777'216u);
    set({{"files", {{"home", home_.string()}, {"chunk_size", 0}}}});
    // The session reports the forced 0 as it stands. put would multiply by it and send an empty
    // body, so the request below is built by hand: chunk 1 is the five bytes from offset 262144.
    const json forced = start("~/c3", min_chunk + 5);
    EXPECT_EQ(forced["chunk_size"], 0);
    const std::string data = random_bytes(min_chunk + 5, 3);
    EXPECT_EQ(req("PUT", "/v1/files/upload/" + forced["id"].get<std::string>() + "/1", data.substr(min_chunk)).status,
              200u)
        << "a forced 0 is still used as 256 KiB";
}

TEST_F(StandinFiles, StatTellsKindSizeEtagAndTheDigestWhenAsked) {
    const std::string data = random_bytes(3'000'000, 4);
    write_file(home_ / "f", data);
    fs::create_directory(home_ / "d");

    // The path is "~/f" in percent encoding, which the daemon has to decode before it resolves the
    // home folder.
    const json plain = req("GET", "/v1/files/stat?path=%7E%2Ff").as_json();
    EXPECT_EQ(plain["kind"], "file");
    EXPECT_EQ(plain["size"], data.size());
    EXPECT_FALSE(plain.contains("blake3"));
    const json hashed = req("GET", "/v1/files/stat?path=~/f&blake3=true").as_json();
    EXPECT_EQ(hashed["blake3"], b3sum(home_ / "f"));
    // Asking for the digest must not alter the etag, or a client could not match the two answers.
    EXPECT_EQ(hashed["etag"], plain["etag"]);
    EXPECT_EQ(req("GET", "/v1/files/stat?path=" + (home_ / "d").string()).as_json()["kind"], "dir");

    const auto missing = req("GET", "/v1/files/stat?path=~/none");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.as_json(), json({{"error", "not_found"}, {"message", "no such file"}}));

    // A new content of the same size and a new time: a new etag and digest, not the cached one.
    std::string other = data;
    other[0] ^= 1;
    write_file(home_ / "f", other);
    // Moved on by a full second so that the two versions differ in time even if both writes fall
    // within one clock step.
    fs::last_write_time(home_ / "f", fs::last_write_time(home_ / "f") + 1s);
    set({{"files", {{"home", home_.string()}, {"stat_blake3", true}}}});
    // The query does not ask for a digest; stat_blake3 in the scenario makes the daemon send one
    // anyway.
    const json after = req("GET", "/v1/files/stat?path=~/f").as_json();
    EXPECT_NE(after["etag"], plain["etag"]);
    EXPECT_EQ(after["blake3"], b3sum(home_ / "f"));
}

TEST_F(StandinFiles, RangedGetHonoursIfRangeAndPacksWithZstdOnlyWhenThatSaves) {
    const std::string data = random_bytes(1'000'000, 5);
    write_file(home_ / "r", data);
    const std::string etag = req("GET", "/v1/files/stat?path=~/r").as_json()["etag"];

    // Both ends of a byte range are included, so 1000-1999 is 1000 bytes. The current etag in
    // If-Range is what lets the part through.
    const auto part = req("GET", "/v1/files/get?path=~/r", {}, {{"Range", "bytes=1000-1999"}, {"If-Range", etag}});
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.headers.at("content-range"), "bytes 1000-1999/1000000");
    EXPECT_TRUE(same_bytes(part.body, data.substr(1000, 1000)));
    EXPECT_FALSE(part.has("x-zv-encoding"));

    // An etag that no longer matches makes the daemon ignore the range and send the whole file
    // with 200, so that a client cannot join parts of two versions.
    const auto stale = req("GET", "/v1/files/get?path=~/r", {}, {{"Range", "bytes=0-9"}, {"If-Range", "old"}});
    EXPECT_EQ(stale.status, 200u);
    EXPECT_TRUE(same_bytes(stale.body, data));
    const auto whole = req("GET", "/v1/files/get?path=~/r");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(same_bytes(whole.body, data));
    // An open range runs to the end of the file: from 999990 that is the last ten bytes.
    const auto tail = req("GET", "/v1/files/get?path=~/r", {}, {{"Range", "bytes=999990-"}});
    EXPECT_TRUE(same_bytes(tail.body, data.substr(999'990)));
    // The last valid index is 999999, so this range starts just past the end.
    EXPECT_EQ(req("GET", "/v1/files/get?path=~/r", {}, {{"Range", "bytes=1000000-1000001"}}).status, 416u);
    EXPECT_EQ(req("GET", "/v1/files/get?path=~/none").status, 404u);

    // Random bytes do not shrink: they go out as they are even when Zstandard is asked for.
    const auto random =
        req("GET", "/v1/files/get?path=~/r", {}, {{"Range", "bytes=0-65535"}, {"X-ZV-Accept-Encoding", "zstd"}});
    EXPECT_FALSE(random.has("x-zv-encoding"));
    EXPECT_TRUE(same_bytes(random.body, data.substr(0, 65536)));

    // The number in each line varies, but the rest repeats, which gives Zstandard plenty to save.
    const std::string text = [] {
        std::string t;
        while (t.size() < 500'000) t += "a line of text that repeats " + std::to_string(t.size() % 97) + "\n";
        return t;
    }();
    write_file(home_ / "t", text);
    // 100-300099 covers 300000 bytes. Content-Range goes on describing the unpacked range, while
    // Content-Length counts the packed bytes that are really sent.
    const auto packed =
        req("GET", "/v1/files/get?path=~/t", {}, {{"Range", "bytes=100-300099"}, {"X-ZV-Accept-Encoding", "zstd"}});
    EXPECT_EQ(packed.status, 206u);
    EXPECT_EQ(packed.headers.at("x-zv-encoding"), "zstd");
    EXPECT_EQ(packed.headers.at("content-range"), "bytes 100-300099/" + std::to_string(text.size()));
    EXPECT_LT(packed.body.size(), 300'000u);
    EXPECT_EQ(packed.stated_length, packed.body.size());
    EXPECT_TRUE(same_bytes(unzstd(packed.body, 300'000), text.substr(100, 300'000)));
}

TEST_F(StandinFiles, CapturesListingAndPolicy) {
    set({{"files", {{"home", home_.string()}, {"approval_timeout_s", 7}}},
         {"captures",
          {{"png1", {{"mime", "image/png"}, {"b64", "iVBORw0K"}}}, {"raw", {{"mime", nullptr}, {"size", 300}}}}}});
    // The body is the decoded bytes of the b64 entry, not its text.
    const auto png = req("GET", "/v1/captures/png1");
    EXPECT_EQ(png.status, 200u);
    EXPECT_EQ(png.headers.at("content-type"), "image/png");
    EXPECT_EQ(png.body, "\x89PNG\r\n");
    // A capture given by size has its bytes generated by the daemon: index 299 holds 299 % 256 =
    // 43. A null mime means that no Content-Type is sent.
    const auto raw = req("GET", "/v1/captures/raw");
    EXPECT_FALSE(raw.has("content-type"));
    ASSERT_EQ(raw.body.size(), 300u);
    EXPECT_EQ(static_cast<unsigned char>(raw.body[299]), 299 % 256);
    EXPECT_EQ(req("GET", "/v1/captures/nope").as_json()["error"], "not_found");
    EXPECT_EQ(req("GET", "/v1/policy").as_json(), json({{"approval_timeout_s", 7}}));

    fs::create_directory(home_ / "sub");
    write_file(home_ / ".hidden", "12345");
    // The link points at a folder, yet the listing must report the link itself and not the kind of
    // its target.
    fs::create_symlink("sub", home_ / "link");
    const json listing = req("GET", "/v1/files/list?path=~").as_json();
    EXPECT_EQ(listing["path"], home_.string());
    EXPECT_EQ(listing["truncated"], false);
    std::map<std::string, json> by_name;
    // Keyed by name so that the checks do not depend on the order of the entries.
    for (const auto& e : listing["entries"]) by_name[e["name"]] = e;
    ASSERT_EQ(by_name.size(), 3u) << listing.dump();
    EXPECT_EQ(by_name[".hidden"]["kind"], "file");
    EXPECT_EQ(by_name[".hidden"]["size"], 5);
    EXPECT_EQ(by_name[".hidden"]["path"], (home_ / ".hidden").string());
    EXPECT_EQ(by_name["sub"]["kind"], "dir");
    EXPECT_EQ(by_name["link"]["kind"], "symlink");
    // The time is given in UTC to the second, without a fraction.
    EXPECT_TRUE(std::regex_match(by_name["sub"]["modified"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // The trailing slash of the request does not come back in the reported path.
    EXPECT_EQ(req("GET", "/v1/files/list?path=~/sub/").as_json()["path"], (home_ / "sub").string());
    EXPECT_EQ(req("GET", "/v1/files/list?path=~/none").status, 404u);
}

TEST_F(StandinFiles, FaultsShapeTheAnswersTheyPick) {
    const std::string data = random_bytes(min_chunk * 2, 6);
    write_file(home_ / "f", data);
    // One repeated letter packs very well, so an unpacked answer for this file can be put down to
    // the "plain" fault.
    std::string text(400'000, 'z');
    write_file(home_ / "t", text);
    const std::string etag = req("GET", "/v1/files/stat?path=~/f").as_json()["etag"];
    const std::string digest = b3sum(home_ / "f");
    // Chunk 1 is the second 256 KiB of the file, bytes 262144 to 524287; together with chunk 0 it
    // covers the file exactly.
    const std::vector<std::pair<std::string, std::string>> chunk1 = {{"Range", "bytes=262144-524287"},
                                                                     {"If-Range", etag}};
    const std::vector<std::pair<std::string, std::string>> chunk0 = {{"Range", "bytes=0-262143"}, {"If-Range", etag}};

    // Each row pairs one fault with the requests that show its effect. The checks run later, in
    // the loop below, with that fault as the sole one in the scenario.
    const struct {
        const char* name;
        json fault;
        std::function<void()> check;
    } cases[] = {
        {"a status on one chunk index of a get",
         {{"route", "get"}, {"index", 1}, {"status", 503}, {"error", "busy"}},
         [&] {
             // Index 1 picks the range that starts at 1 * 262144, so chunk 0 is served normally
             // and does not use up the fault.
             EXPECT_EQ(req("GET", "/v1/files/get?path=~/f", {}, chunk0).status, 206u);
             const auto a = req("GET", "/v1/files/get?path=~/f", {}, chunk1);
             EXPECT_EQ(a.status, 503u);
             EXPECT_EQ(a.as_json()["error"], "busy");
             EXPECT_EQ(req("GET", "/v1/files/get?path=~/f", {}, chunk1).status, 206u) << "times defaults to 1";
         }},
        {"after lets requests pass, times 0 never stops",
         {{"route", "policy"}, {"after", 1}, {"times", 0}, {"status", 409}, {"json", {{"integrity_failed", true}}}},
         [&] {
             // "after" is 1, so the first request passes and the three that follow are all
             // answered by the fault.
             EXPECT_EQ(req("GET", "/v1/policy").status, 200u);
             for (int i = 0; i < 3; ++i)
                 EXPECT_EQ(req("GET", "/v1/policy").as_json(), json({{"integrity_failed", true}}));
         }},
        {"relay_only",
         {{"route", "list"}, {"fault", "relay_only"}},
         [&] {
             const auto a = req("GET", "/v1/files/list?path=~");
             EXPECT_EQ(a.status, 502u);
             EXPECT_EQ(a.as_json(), json({{"error", "relay_only"}, {"message", "only a relay path"}}));
         }},
        {"a peer's fault leaves the local daemon alone",
         {{"route", "policy"}, {"peer", "peer-a"}, {"status", 500}},
         [&] {
             // Asked on both listeners: the fault names peer-a, so the same route on the local one
             // still gives 200.
             EXPECT_EQ(req("GET", "/v1/policy").status, 200u);
             EXPECT_EQ(call(zvd_.port("peer-a"), "GET", "/v1/policy").status, 500u);
         }},
        {"stall",
         {{"route", "stat"}, {"fault", "stall"}},
         [&] {
             // A limit of 300 ms keeps the case short; the default would wait five seconds for an
             // answer that does not come.
             const auto a = req("GET", "/v1/files/stat?path=~/f", {}, {}, 300ms);
             EXPECT_EQ(a.status, 0u);
             EXPECT_EQ(a.error, beast::error::timeout);
         }},
        {"reset",
         {{"route", "captures"}, {"fault", "reset"}},
         [&] {
             // No capture "x" is defined, but the connection is cut before a 404 could be sent.
             const auto a = req("GET", "/v1/captures/x");
             EXPECT_EQ(a.status, 0u);
             EXPECT_EQ(a.error, asio::error::connection_reset);
         }},
        {"short",
         {{"route", "get"}, {"fault", "short"}},
         [&] {
             // The header promises 262144 bytes and 262143 arrive, so the shortage shows in the
             // body and not in the stated length.
             const auto a = req("GET", "/v1/files/get?path=~/f", {}, chunk0);
             EXPECT_EQ(a.stated_length, min_chunk);
             EXPECT_TRUE(same_bytes(a.body, data.substr(0, min_chunk - 1)));
         }},
        {"long",
         {{"route", "get"}, {"fault", "long"}},
         [&] {
             // Here the stated length counts the extra byte too. The HTTP message agrees with
             // itself, and a client notices just by comparing it with the range it asked for.
             const auto a = req("GET", "/v1/files/get?path=~/f", {}, chunk1);
             EXPECT_EQ(a.stated_length, min_chunk + 1);
             EXPECT_EQ(a.body.size(), min_chunk + 1);
             EXPECT_TRUE(same_bytes(a.body.substr(0, min_chunk), data.substr(min_chunk)));
         }},
        {"wrong_range",
         {{"route", "get"}, {"fault", "wrong_range"}},
         [&] {
             // The header claims a start one byte too late, 262145, while the body is still the
             // right chunk.
             const auto a = req("GET", "/v1/files/get?path=~/f", {}, chunk1);
             EXPECT_EQ(a.headers.at("content-range"), "bytes 262145-524287/524288");
             EXPECT_TRUE(same_bytes(a.body, data.substr(min_chunk)));
         }},
        {"changed get",
         {{"route", "get"}, {"fault", "changed"}},
         [&] {
             // The daemon acts as if the etag were out of date: it answers 200 with the whole file
             // although the one sent is current.
             const auto a = req("GET", "/v1/files/get?path=~/f", {}, chunk1);
             EXPECT_EQ(a.status, 200u);
             EXPECT_TRUE(same_bytes(a.body, data));
         }},
        {"changed stat",
         {{"route", "stat"}, {"fault", "changed"}},
         [&] { EXPECT_NE(req("GET", "/v1/files/stat?path=~/f").as_json()["etag"], etag); }},
        {"wrong_digest stat",
         {{"route", "stat"}, {"fault", "wrong_digest"}},
         [&] {
             // The false digest keeps the normal length of 64 characters, so a client has to
             // compare it to notice.
             const json a = req("GET", "/v1/files/stat?path=~/f&blake3=true").as_json();
             EXPECT_NE(a["blake3"], digest);
             EXPECT_EQ(a["blake3"].get<std::string>().size(), 64u);
         }},
        {"null_blake3",
         {{"route", "stat"}, {"fault", "null_blake3"}},
         [&] { EXPECT_EQ(req("GET", "/v1/files/stat?path=~/f&blake3=true").as_json()["blake3"], nullptr); }},
        {"plain",
         {{"route", "get"}, {"fault", "plain"}},
         [&] {
             const auto a = req("GET", "/v1/files/get?path=~/t", {},
                                {{"Range", "bytes=0-99999"}, {"X-ZV-Accept-Encoding", "zstd"}});
             EXPECT_FALSE(a.has("x-zv-encoding"));
             EXPECT_TRUE(same_bytes(a.body, text.substr(0, 100'000)));
         }},
        {"lost_session on a chunk",
         {{"route", "chunk"}, {"index", 1}, {"fault", "lost_session"}},
         [&] {
             // Chunk 0 is stored before the fault hits chunk 1. Had the session survived, the
             // second start would return the same id and list chunk 0 as done.
             const json s = start("~/up", data.size());
             EXPECT_EQ(put(s, 0, data).status, 200u);
             EXPECT_EQ(put(s, 1, data).as_json(),
                       json({{"error", "not_found"}, {"message", "no such upload session"}}));
             const json again = start("~/up", data.size());
             EXPECT_NE(again["id"], s["id"]);
             EXPECT_EQ(again["done"], json::array());
         }},
        {"wrong_digest on the finish",
         {{"route", "finish"}, {"fault", "wrong_digest"}},
         [&] {
             const json s = start("~/up2", data.size());
             put(s, 0, data);
             put(s, 1, data);
             // The right digest is sent and the finish succeeds with 200; the answer alone names
             // another one, which a client sees if it compares the two.
             const auto a = finish(s, digest);
             EXPECT_EQ(a.status, 200u);
             EXPECT_NE(a.as_json()["blake3"], digest);
         }},
        {"delay, then the normal answer",
         {{"route", "upload_start"}, {"delay_ms", 200}},
         [&] {
             // steady_clock does not jump when the system time is set, so the measured 200 ms can
             // be relied on.
             const auto before = std::chrono::steady_clock::now();
             start("~/up3", 1);
             EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set({{"faults", json::array({c.fault})}});
        // The log is cleared after the scenario is set and before the check runs, so the entries
        // read below belong to this case alone.
        const auto since = zvd_.clear();
        c.check();
        const json requests = zvd_.log("request", since);
        // The scenario holds one fault, so its index is 0. The default of -1 stands for requests
        // that no fault touched, such as the ones let through by "after".
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const json& r) {
            return r["answer"].value("fault", -1) == 0;
        })) << "the log names the fault that shaped an answer";
    }
}

TEST_F(StandinFiles, FaultsThatCannotApplyAreRefused) {
    // In order: an unknown route, a fault that does not fit stat, an index on a route without
    // chunks, an unknown fault name, a fault with no effect given, a status together with a named
    // fault, and an unknown key.
    const json bad[] = {
        {{"route", "upload"}, {"status", 500}},
        {{"route", "stat"}, {"fault", "lost_session"}},
        {{"route", "list"}, {"index", 1}, {"status", 500}},
        {{"route", "get"}, {"fault", "wobble"}},
        {{"route", "get"}},
        {{"route", "get"}, {"status", 500}, {"fault", "stall"}},
        {{"route", "get"}, {"fault", "stall"}, {"bogus", 1}},
    };
    for (const auto& f : bad) EXPECT_THROW(set({{"faults", json::array({f})}}), std::runtime_error) << f.dump();
    // Unknown keys are refused in the files section as well, so a misspelt setting fails at once
    // and is not silently ignored.
    EXPECT_THROW(set({{"files", {{"homedir", "/"}}}}), std::runtime_error);
    // This capture has a mime type but neither b64 nor size, so there is nothing to build its body
    // from.
    EXPECT_THROW(set({{"captures", {{"a", {{"mime", "x"}}}}}}), std::runtime_error);
}

}  // namespace
