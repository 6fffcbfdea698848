// The daemon's file routes, played on this machine's own file system: the policy, resumable
// chunked uploads checked by BLAKE3, stat with an optional digest, ranged (and Zstandard-packed)
// downloads, folder listings and captures. Faults from the scenario bend them (faults.cpp).
//
// State lives on the event-loop thread; hashing and compressing run on a few threads of their own
// and post their results back, so a gigabyte being hashed never stops chunks from being served.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <blake3.h>
#include <sys/stat.h>

#include "standin.hpp"

namespace standin {

namespace {

// Chunk sizes in use stay between 256 KiB and 16 MiB; a client that names none gets 4 MiB.
constexpr std::uint64_t min_chunk = 262'144;
constexpr std::uint64_t max_chunk = 16'777'216;
constexpr std::uint64_t default_chunk = 4'194'304;
// Larger ranges go out unpacked: packing needs the whole range in memory.
constexpr std::uint64_t zstd_range_limit = std::uint64_t(64) << 20;
// Files are hashed through a buffer of this size, so memory use does not grow with the file.
constexpr std::size_t read_piece = std::size_t(1) << 20;

// A route's answer when the request cannot be served; thrown from deep in a handler and turned
// back into that answer where the route is entered.
struct refusal {
    reply answer;
};

[[noreturn]] void refuse(unsigned status, std::string error, std::string message) {
    throw refusal{error_reply(status, std::move(error), std::move(message))};
}

// The error number comes in as a value because the calls made while building the message could
// change errno. ENOTDIR counts as missing too: it means that a part of the path is a file, so
// nothing can exist below it.
[[noreturn]] void refuse_errno(int err, const std::string& what, const std::string& missing_text) {
    if (err == ENOENT || err == ENOTDIR) refuse(404, "not_found", missing_text);
    if (err == EACCES || err == EPERM) refuse(403, "forbidden", what + ": " + std::strerror(err));
    refuse(500, "io_error", what + ": " + std::strerror(err));
}

// Owns one descriptor and closes it on destruction; a negative number means there is none. Copying
// is disabled because two owners would close the same number twice, and by then it could belong to
// another file.
class fd_handle {
public:
    explicit fd_handle(int fd = -1) : fd_(fd) {}
    ~fd_handle() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_handle(const fd_handle&) = delete;
    fd_handle& operator=(const fd_handle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Finalizing does not alter the hasher, so more data could still be added afterwards. The result
// is 64 hex digits.
std::string hasher_digest(const blake3_hasher& hasher) {
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
    return hex_of(out, BLAKE3_OUT_LEN);
}

// Feeds [from, to) of the file to the hasher; false when the file cannot be read that far.
bool hash_range(int fd, std::uint64_t from, std::uint64_t to, blake3_hasher& hasher) {
    std::string buffer(read_piece, '\0');
    while (from < to) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, to - from));
        // pread names its own offset and leaves the descriptor's position alone, so hashing and
        // chunk writes can share one descriptor.
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the file ended before `to`, for example because it was shortened
        // meanwhile. The hasher has then taken part of the range and its digest is of no use.
        if (n <= 0) return false;
        blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
        from += static_cast<std::uint64_t>(n);
    }
    return true;
}

// `out` has the full length even on failure, with the part that was not read left over, so the
// result must be checked before the bytes are used.
bool read_exact(int fd, std::string& out, std::uint64_t offset, std::size_t length) {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A single pwrite may take just part of the data, so the view and the offset move on together
// until nothing is left. Empty data succeeds without a system call.
bool write_exact(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// For example, 2 seconds and 5 nanoseconds give 2'000'000'005.
std::uint64_t mtime_ns(const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// Size and modification time stand for the content, so a file can be compared without being read:
// 10 bytes with the time above give "10-2000000005". Two states count as the same when both
// numbers agree.
std::string etag_of(const struct stat& st) { return std::to_string(st.st_size) + "-" + std::to_string(mtime_ns(st)); }

// ---------------------------------------------------------------------------------------------
// Requests: query values, paths and ranges
// ---------------------------------------------------------------------------------------------

std::string form_decode(std::string_view text) {
    // Turns "a%2Fb+c" into "a/b c". A percent sign without two hex digits after it refuses the
    // whole request.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            // Both digits must lie inside the text. The second is looked at only when the first
            // was valid, which also covers the bounds check for it.
            const int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
            const int lo = hi >= 0 ? hex(text[i + 2]) : -1;
            if (lo < 0) refuse(400, "bad_request", "a bad percent escape in the query");
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step then passes the percent sign.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The first pair with the key wins. A key without "=" gives an empty text, which differs from no
// value at all. Names are decoded before the comparison, so a bad escape in a name met on the way
// refuses the request.
std::optional<std::string> query_value(const request_view& req, std::string_view key) {
    const auto q = req.target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(req.target).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) == key)
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The scenario's home comes first. HOME counts only when it is absolute, because the result is put
// in front of "~" paths, which must come out absolute.
std::string home_of(const world& w) {
    if (w.current.files.home) return *w.current.files.home;
    const char* home = std::getenv("HOME");
    return home && *home == '/' ? home : "/";
}

// A path on "the remote computer": absolute, or under the home folder through "~".
std::string resolve_path(const std::string& raw, const world& w) {
    if (raw.empty()) refuse(400, "bad_request", "a path is needed");
    // The system calls take C strings and would stop at the NUL, acting on a different path than
    // the one that was checked.
    if (raw.find('\0') != std::string::npos) refuse(400, "bad_request", "the path holds a NUL byte");
    std::string path = raw;
    // Cutting just the tilde keeps the slash: with the home "/h", "~/a" becomes "/h/a". A form
    // such as "~name/a" is not expanded and fails the next check. Trailing slashes are then
    // removed, so "/h/a/" and "/h/a" lead to the same upload session and the same stored digest.
    if (raw == "~" || raw.starts_with("~/")) path = home_of(w) + raw.substr(1);
    if (!path.starts_with('/')) refuse(400, "bad_request", "the path must be absolute or start with ~");
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string path_query(const request_view& req, const world& w) {
    const auto raw = query_value(req, "path");
    if (!raw) refuse(400, "bad_request", "the query needs a path");
    return resolve_path(*raw, w);
}

struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t last = UINT64_MAX;  // inclusive; to the end of the file when UINT64_MAX
    bool suffix = false;              // "bytes=-N": the last N bytes, N in `last`
};

bool parse_decimal(std::string_view text, std::uint64_t& out) {
    // Nineteen digits is the longest length at which every number fits in 64 bits, so the loop
    // below cannot overflow. A failed parse may leave a partial value in `out`.
    if (text.empty() || text.size() > 19) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// One range of the "bytes" unit; anything else is ignored, as HTTP lets a server do.
std::optional<byte_range> parse_range(std::string_view value) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    // A list of ranges is treated like no range at all, which makes the download answer with the
    // whole file.
    if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return std::nullopt;
    byte_range r;
    std::uint64_t n = 0;
    // "bytes=-500" becomes a suffix with 500 in `last`. A bare "bytes=-" fails, because there are
    // no digits to parse.
    if (dash == 0) {
        if (!parse_decimal(value.substr(1), r.last)) return std::nullopt;
        r.suffix = true;
        return r;
    }
    if (!parse_decimal(value.substr(0, dash), r.first)) return std::nullopt;
    // "bytes=100-" keeps the default `last` and so runs to the end of the file. An end before the
    // start makes the header count as absent.
    if (dash + 1 < value.size()) {
        if (!parse_decimal(value.substr(dash + 1), n) || n < r.first) return std::nullopt;
        r.last = n;
    }
    return r;
}

// For faults: the chunk index a ranged request asks for (its start over its length); 0 for the
// whole file.
std::optional<std::uint64_t> range_index(const request_view& req) {
    // Without a Range header the lookup gives an empty text, which does not parse and so counts as
    // index 0.
    const auto range = parse_range(req.msg[http::field::range]);
    if (!range || range->suffix || range->last == UINT64_MAX) return std::uint64_t(0);
    // For example, bytes 8388608-12582911 are 4194304 long and give index 2. The divisor is at
    // least 1, as parse_range refuses an end before the start.
    return range->first / (range->last - range->first + 1);
}

bool asks_zstd(const request_view& req) {
    // Goes through a comma-separated list, ignoring spaces around each token and letter case:
    // "gzip, ZSTD" counts. A token with anything attached, such as "zstd;q=1", does not match.
    std::string_view value = req.msg["X-ZV-Accept-Encoding"];
    while (!value.empty()) {
        const auto comma = value.find(',');
        auto token = value.substr(0, comma);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        if (beast::iequals(token, "zstd")) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// An empty body fails to parse and is refused as well, so callers can look up keys knowing that
// they hold an object.
json body_json(const request_view& req) {
    json body = json::parse(req.msg.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) refuse(400, "bad_request", "the body must be a JSON object");
    return body;
}

// ---------------------------------------------------------------------------------------------
// Upload sessions
// ---------------------------------------------------------------------------------------------

struct upload_session {
    std::string id;
    std::string path;  // the target
    std::string part;  // where the chunks go until the finish
    std::uint64_t size = 0;
    std::uint64_t answered_chunk = 0;  // the chunk size as told to the client
    std::uint64_t chunk = 0;           // the one in use (a forced 0 still needs a size)
    // Zero for an empty file, which can then be finished without sending any chunk.
    std::uint64_t count = 0;
    // Stays open for as long as anything holds the session, so a write or a hashing run that is
    // still going when the session is dropped keeps a valid descriptor.
    fd_handle fd;
    std::vector<char> done;
    // Set once the session has left the service's maps. Coroutines keep it alive through their own
    // pointer, so they must look at this after every await before they go on.
    bool dropped = false;

    // The digest moves over the leading run of done chunks while the upload goes on; only the
    // hashing thread touches the hasher while `hashing` is set.
    blake3_hasher hasher;
    // Chunks below this index are in the hasher. It moves on when a run ends on the loop, not
    // while the run reads.
    std::uint64_t hashed_chunks = 0;
    bool hashing = false;
    // Final for this session: no further run starts, and its finish answers with an error.
    bool hash_failed = false;
    std::uint64_t generation = 0;  // a rewritten chunk behind the digest starts it again
    std::vector<asio::steady_timer*> waiters;

    explicit upload_session(int file) : fd(file) { blake3_hasher_init(&hasher); }

    // n must be below count, or the subtraction wraps around. With a size of 600'000 and chunks of
    // 262'144, the lengths are 262'144, 262'144 and 75'712.
    std::uint64_t length_of(std::uint64_t n) const { return std::min(chunk, size - n * chunk); }

    // Runs of chunks with `done[i] == want`, as half-open index ranges.
    json ranges(bool want) const {
        // With the flags 1, 1, 0, 1, asking for done chunks gives [[0,2],[3,4]] and asking for
        // missing ones gives [[2,3]].
        json out = json::array();
        for (std::uint64_t i = 0; i < count;) {
            if (bool(done[i]) != want) {
                ++i;
                continue;
            }
            std::uint64_t end = i;
            while (end < count && bool(done[end]) == want) ++end;
            out.push_back({i, end});
            i = end;
        }
        return out;
    }

    void wake() {
        // The timers belong to the coroutines waiting in hashed(). Each one resumes, checks the
        // session again and registers anew if it has to go on waiting.
        for (auto* t : waiters) t->cancel();
        waiters.clear();
    }
};

// Handlers do their checks at once and return either a finished reply or one whose `later`
// coroutine produces it; a refusal may be thrown from both stages. Those coroutines hold the
// service through shared_from_this, so it must be owned by a shared_ptr. The maps have no lock and
// may be touched on the event loop alone.
class file_service : public std::enable_shared_from_this<file_service> {
public:
    file_service(asio::any_io_executor loop, asio::thread_pool& pool) : loop_(std::move(loop)), pool_(pool) {}

    reply policy(const request_view&, world& w, const fault*);
    reply upload_start(const request_view& req, world& w, const fault*);
    reply chunk(const request_view& req, world& w, const fault* f);
    reply finish(const request_view& req, world& w, const fault* f);
    reply stat(const request_view& req, world& w, const fault* f);
    reply get(const request_view& req, world& w, const fault* f);
    reply captures(const request_view& req, world& w, const fault*);
    reply list(const request_view& req, world& w, const fault*);

    // Runs `f` on the worker threads and resumes the awaiting coroutine on the event loop with its
    // result. (Callers name the lambda before the co_await: see src/base/await.hpp.)
    template <class F>
    auto off_loop(F f) {
        using result = std::invoke_result_t<F&>;
        // The completion carries the result and no error, and an exception from the work would
        // surface on the worker thread instead of in the awaiting coroutine. Work passed in here
        // therefore reports failure through its return value.
        return asio::async_initiate<const asio::use_awaitable_t<>, void(result)>(
            [pool = &pool_, loop = loop_](auto handler, F work) {
                asio::post(*pool, [loop, handler = std::move(handler), work = std::move(work)]() mutable {
                    // work() runs here, on the worker, while the capture for the second post is
                    // being built; just the finished value travels to the loop.
                    asio::post(loop, [handler = std::move(handler), value = work()]() mutable {
                        std::move(handler)(std::move(value));
                    });
                });
            },
            asio::use_awaitable, std::move(f));
    }

private:
    // Returns an owning pointer, so the session outlives its removal from the map while the caller
    // still uses it.
    std::shared_ptr<upload_session> session_of(const std::string& id) const {
        const auto it = sessions_.find(id);
        if (it == sessions_.end()) refuse(404, "not_found", "no such upload session");
        return it->second;
    }
    void drop(const std::shared_ptr<upload_session>& s, bool remove_part);
    void advance_hash(const std::shared_ptr<upload_session>& s);
    asio::awaitable<void> hashed(std::shared_ptr<upload_session> s);

    asio::any_io_executor loop_;
    asio::thread_pool& pool_;
    std::map<std::string, std::shared_ptr<upload_session>> sessions_;  // by id
    // Kept in step with sessions_: a start fills both and a drop empties both. A lookup by path
    // relies on this when it goes on to fetch the session by id.
    std::map<std::string, std::string> session_ids_;                   // target path -> id
    std::uint64_t next_session_ = 1;
    // An entry counts only while the file's current etag equals the stored one, so a changed file
    // is read again.
    std::map<std::string, std::pair<std::string, std::string>> digests_;  // path -> etag, BLAKE3
};

reply file_service::policy(const request_view&, world& w, const fault*) {
    return json_reply(200, {{"approval_timeout_s", w.current.files.approval_timeout_s}});
}

// The caller must hold its own pointer, since erasing the map entry may release the service's last
// one. Waking comes after `dropped` is set, so that a finish waiting for the digest sees it and
// gives up.
void file_service::drop(const std::shared_ptr<upload_session>& s, bool remove_part) {
    s->dropped = true;
    sessions_.erase(s->id);
    session_ids_.erase(s->path);
    if (remove_part) ::unlink(s->part.c_str());
    s->wake();
}

reply file_service::upload_start(const request_view& req, world& w, const fault*) {
    const json body = body_json(req);
    if (!body.contains("path") || !body["path"].is_string() || !body.contains("size") ||
        !body["size"].is_number_unsigned() ||
        (body.contains("chunk_size") && !body["chunk_size"].is_number_unsigned()) ||
        (body.contains("fresh") && !body["fresh"].is_boolean()))
        refuse(400, "bad_request", "the body needs path (text), size and chunk_size (whole numbers) and fresh");
    const std::string path = resolve_path(body["path"].get<std::string>(), w);
    const auto size = body["size"].get<std::uint64_t>();
    const bool fresh = body.value("fresh", false);

    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) refuse(400, "bad_request", "that is a folder");
    // "/d/a.bin" gives "/d". For "/a.bin" the slash is at 0, and the minimum length of 1 keeps the
    // root itself instead of an empty text.
    const std::string parent = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) refuse(404, "not_found", "no such folder: " + parent);

    // One session per target: a new size or a fresh start replaces the old one and its part file.
    if (const auto known = session_ids_.find(path); known != session_ids_.end()) {
        const auto s = sessions_.at(known->second);
        if (fresh || s->size != size) {
            drop(s, true);
        } else {
            // Resuming keeps the chunk size from the first start, whatever this request asks for;
            // the indexes already marked done would otherwise stand for other bytes.
            return json_reply(200, {{"id", s->id}, {"chunk_size", s->answered_chunk}, {"done", s->ranges(true)}});
        }
    }

    const auto asked = body.value("chunk_size", default_chunk);
    // A size from the scenario is told to the client unchanged, while one from the request is
    // brought into bounds: asking for 100'000 gives 262'144.
    const auto answered = w.current.files.chunk_size.value_or(std::clamp(asked, min_chunk, max_chunk));
    const std::string part = path + ".standin-part";
    // Opened for reading as well, because the digest is read back through the same descriptor.
    // Truncating discards what an earlier run may have left under this name.
    const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) refuse_errno(errno, part, "no such folder: " + parent);
    auto s = std::make_shared<upload_session>(fd);
    // The file gets its full length up front, so chunks can be written at their own offsets in any
    // order.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Saved first, since the unlink may overwrite errno. The descriptor already belongs to the
        // session and is closed when the refusal leaves this function.
        const int err = errno;
        ::unlink(part.c_str());
        refuse_errno(err, part, "no such folder: " + parent);
    }
    s->id = "up-" + std::to_string(next_session_++);
    s->path = path;
    s->part = part;
    s->size = size;
    s->answered_chunk = answered;
    // A forced size outside the bounds is told as it is but not used: with 0, the client hears 0
    // while chunks of 262'144 bytes are expected. This also keeps the division below from dividing
    // by zero.
    s->chunk = std::clamp(answered, min_chunk, max_chunk);
    // Rounds up: 600'000 bytes in chunks of 262'144 make 3 chunks, and 0 bytes make none.
    s->count = (size + s->chunk - 1) / s->chunk;
    s->done.assign(s->count, 0);
    sessions_[s->id] = s;
    session_ids_[path] = s->id;
    return json_reply(200, {{"id", s->id}, {"chunk_size", answered}, {"done", json::array()}});
}

// "<id>/<rest>" after "/v1/files/upload/".
std::pair<std::string, std::string> upload_target(const request_view& req) {
    // "/v1/files/upload/up-1/3" gives "up-1" and "3". The prefix is cut by length alone, so this
    // is just for requests that the upload routes matched.
    const std::string tail = req.path().substr(std::string_view("/v1/files/upload/").size());
    const auto slash = tail.find('/');
    if (slash == std::string::npos) refuse(404, "not_found", "no such endpoint");
    return {tail.substr(0, slash), tail.substr(slash + 1)};
}

// Runs while a fault is being picked, before the handler, so a malformed index gives no value here
// and is left for the handler to refuse.
std::optional<std::uint64_t> chunk_index(const request_view& req) {
    const std::string tail = req.path().substr(std::string_view("/v1/files/upload/").size());
    const auto slash = tail.find('/');
    std::uint64_t n = 0;
    if (slash == std::string::npos || !parse_decimal(std::string_view(tail).substr(slash + 1), n)) return std::nullopt;
    return n;
}

reply file_service::chunk(const request_view& req, world&, const fault* f) {
    const auto [id, index] = upload_target(req);
    const auto s = session_of(id);
    // The session really goes away, so later chunks get the same 404 until the client starts the
    // upload again.
    if (f && f->kind == "lost_session") {
        drop(s, true);
        refuse(404, "not_found", "no such upload session");
    }
    std::uint64_t n = 0;
    if (!parse_decimal(index, n)) refuse(400, "bad_request", "the chunk index must be a whole number");
    // Must come before length_of, which needs an index below the count.
    if (n >= s->count) refuse(400, "bad_request", "chunk " + index + " is past the last one");
    const std::uint64_t length = s->length_of(n);
    const std::string& body = req.msg.body();
    if (body.size() != length)
        refuse(400, "bad_request",
               "chunk " + index + " must be " + std::to_string(length) + " bytes, not " + std::to_string(body.size()));
    // Only chunks already done can sit behind the digest or under the run being hashed; when
    // one is sent again, the digest starts over (once the run in flight has ended). Looked at
    // before and after the write, which runs off the loop: a run may start while it goes on.
    const auto rewritten = [s, n] {
        if (s->done[n] && (n < s->hashed_chunks || s->hashing)) {
            ++s->generation;
            // While a run is going, the hasher belongs to the worker and must not be touched. The
            // raised generation makes the end of that run discard its result and start over; with
            // no run, the reset happens right here.
            if (!s->hashing) {
                blake3_hasher_init(&s->hasher);
                s->hashed_chunks = 0;
            }
        }
    };
    rewritten();
    reply r;
    // The request, and so its body, outlives this: the connection awaits the answer.
    r.later = [self = shared_from_this(), s, n, body = &body, rewritten]() -> asio::awaitable<reply> {
        // errno belongs to the thread, so it is read on the worker directly after the write. A
        // write that stores nothing without setting an error is reported as EIO, since 0 means
        // success to the code below.
        auto write = [s, n, body] {
            return write_exact(s->fd.get(), *body, n * s->chunk) ? 0 : (errno != 0 ? errno : EIO);
        };
        const int error = co_await self->off_loop(std::move(write));
        // A fresh start or a failed finish may have dropped the session during the write.
        if (s->dropped) refuse(404, "not_found", "no such upload session");
        if (error != 0) refuse(500, "io_error", s->part + ": " + std::strerror(error));
        rewritten();
        // Set after the bytes are in place, because a done chunk may be hashed at once. It also
        // follows rewritten(), which has to see the old flag: a chunk arriving for the first time
        // during a run would otherwise look like a resend and restart the digest.
        s->done[n] = 1;
        self->advance_hash(s);
        co_return json_reply(200, {{"ok", true}});
    };
    return r;
}

void file_service::advance_hash(const std::shared_ptr<upload_session>& s) {
    // One run at a time: the hasher takes bytes strictly in file order, so two runs cannot share
    // it. Calling this when there is nothing to do is harmless.
    if (s->hashing || s->dropped || s->hash_failed) return;
    // With 2 chunks hashed and chunks 0 to 4 done, the run covers chunks 2 to 4. It stops at the
    // first gap, even if later chunks have arrived.
    std::uint64_t end = s->hashed_chunks;
    while (end < s->count && s->done[end]) ++end;
    if (end == s->hashed_chunks) return;
    // From here until the completion runs on the loop, the hasher is the worker's.
    s->hashing = true;
    const std::uint64_t from = s->hashed_chunks * s->chunk;
    // The last chunk may be short, so the end is held to the file size.
    const std::uint64_t to = std::min(end * s->chunk, s->size);
    // Remembered so that the completion can tell whether a chunk was sent again while it was being
    // read.
    const std::uint64_t generation = s->generation;
    // The worker holds the service only weakly: the last owner must be the event loop's thread.
    asio::post(pool_, [weak = weak_from_this(), loop = loop_, s, from, to, end, generation] {
        const bool ok = hash_range(s->fd.get(), from, to, s->hasher);
        asio::post(loop, [weak, s, end, generation, ok] {
            s->hashing = false;
            if (!ok) {
                // The hasher may have taken in part of the run, so it cannot simply be continued.
                s->hash_failed = true;
            } else if (generation != s->generation) {
                blake3_hasher_init(&s->hasher);
                s->hashed_chunks = 0;
            } else {
                s->hashed_chunks = end;
            }
            s->wake();
            // Chunks that arrived during the run, or a digest that has to start over, are picked
            // up by the next run. If the service is gone, the chain ends here.
            if (const auto self = weak.lock()) self->advance_hash(s);
        });
    });
}

asio::awaitable<void> file_service::hashed(std::shared_ptr<upload_session> s) {
    // Relies on finish having checked that no chunk is missing; flags are not cleared again, so
    // each round either has a run going or can start one. On a normal end, no run is active and
    // the hasher covers the whole file.
    while (!s->dropped && !s->hash_failed && (s->hashing || s->hashed_chunks < s->count)) {
        advance_hash(s);
        // This timer does not run out by itself; wake() ends the wait. No completion can slip in
        // between starting a run and registering the timer, because both happen on the loop
        // without an await between them.
        asio::steady_timer wait(loop_, asio::steady_timer::time_point::max());
        s->waiters.push_back(&wait);
        co_await wait.async_wait(tuple_awaitable);
        std::erase(s->waiters, &wait);
    }
}

reply file_service::finish(const request_view& req, world&, const fault* f) {
    const auto [id, action] = upload_target(req);
    if (action != "finish") refuse(404, "not_found", "no such endpoint");
    const auto s = session_of(id);
    if (f && f->kind == "lost_session") {
        drop(s, true);
        refuse(404, "not_found", "no such upload session");
    }
    const json body = body_json(req);
    if (!body.contains("blake3") || !body["blake3"].is_string() ||
        (body.contains("mtime_ns") && !body["mtime_ns"].is_null() && !body["mtime_ns"].is_number_integer()))
        refuse(400, "bad_request", "the body needs blake3 (text) and mtime_ns (a whole number or null)");
    // The session stays open after this answer, so the client can send the listed chunks, given as
    // half-open ranges, and finish again.
    const json missing = s->ranges(false);
    if (!missing.empty()) {
        return json_reply(
            409, {{"error", "incomplete"}, {"message", "chunks are missing from the upload"}, {"missing", missing}});
    }
    reply r;
    // The fault pointer refers to a copy that may be gone when this coroutine runs, so what
    // matters about it is carried along as a plain flag.
    r.later = [self = shared_from_this(), s, sent = body["blake3"].get<std::string>(),
               mtime = body.value("mtime_ns", json()),
               wrong = f && f->kind == "wrong_digest"]() -> asio::awaitable<reply> {
        co_await self->hashed(s);
        // Another finish for the same session may have completed during the wait, or a fresh start
        // may have replaced it.
        if (s->dropped) refuse(404, "not_found", "no such upload session");
        if (s->hash_failed) refuse(500, "io_error", "cannot read back " + s->part);
        const std::string digest = hasher_digest(s->hasher);
        // Letter case in the sent digest does not matter. A mismatch ends the session and removes
        // the part file, so the client has to upload everything again.
        if (!beast::iequals(digest, sent)) {
            self->drop(s, true);
            json answer = {{"error", "checksum_mismatch"},
                           {"message", "the file that arrived has the BLAKE3 " + digest + ", not " + sent},
                           {"integrity_failed", true}};
            co_return json_reply(409, std::move(answer));
        }
        if (mtime.is_number_integer()) {
            const auto ns = mtime.get<std::int64_t>();
            // The first entry leaves the access time alone. 1'500'000'000 ns becomes 1 second and
            // 500'000'000 ns. This comes after the last write, which would have moved the
            // modification time, and before the etag is taken.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
            ::futimens(s->fd.get(), times);
        }
        // The part file lies beside the target, so the rename normally stays within one file
        // system and replaces an existing target in one step.
        if (::rename(s->part.c_str(), s->path.c_str()) != 0) {
            const int err = errno;
            self->drop(s, true);
            refuse(500, "io_error", "cannot move the upload onto " + s->path + ": " + std::strerror(err));
        }
        // The part file's name no longer exists, so there is nothing to remove. The pointer held
        // here keeps the descriptor open for the fstat below.
        self->drop(s, false);
        struct stat st {};
        // The digest is already known, so a later stat of the unchanged file can answer without
        // reading it.
        if (::fstat(s->fd.get(), &st) == 0) self->digests_[s->path] = {etag_of(st), digest};
        std::string told = digest;
        // Swapping the first digit guarantees a different text: "0" becomes "1" and any other
        // digit becomes "0". The stored digest stays the true one.
        if (wrong) told[0] = told[0] == '0' ? '1' : '0';
        co_return json_reply(200, {{"path", s->path}, {"size", s->size}, {"blake3", told}});
    };
    return r;
}

reply file_service::stat(const request_view& req, world& w, const fault* f) {
    const std::string path = path_query(req, w);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) refuse_errno(errno, path, "no such file");
    const bool file = S_ISREG(st.st_mode);
    json answer = {{"kind", file                  ? "file"
                            : S_ISDIR(st.st_mode) ? "dir"
                                                  : "other"},
                   {"size", file ? static_cast<std::uint64_t>(st.st_size) : 0},
                   {"etag", etag_of(st)}};
    // The fault's fired count makes the etag differ from one faulted answer to the next, so the
    // file seems to keep changing.
    if (f && f->kind == "changed") answer["etag"] = etag_of(st) + "-changed-" + std::to_string(f->fired);
    const auto asked = query_value(req, "blake3");
    // The scenario can have the digest sent even when the query does not ask for it.
    const bool want = w.current.files.stat_blake3 || asked == "true" || asked == "1";
    // Comes before the check of `want`, so this fault puts a null digest into answers that would
    // have had none.
    if (f && f->kind == "null_blake3") {
        answer["blake3"] = nullptr;
        return json_reply(200, std::move(answer));
    }
    if (!want) return json_reply(200, std::move(answer));
    if (!file) {
        answer["blake3"] = nullptr;
        return json_reply(200, std::move(answer));
    }
    const bool wrong = f && f->kind == "wrong_digest";
    auto with_digest = [wrong](json a, std::string digest) {
        if (wrong) digest[0] = digest[0] == '0' ? '1' : '0';
        a["blake3"] = std::move(digest);
        return json_reply(200, std::move(a));
    };
    // Taken from the file itself and not from the answer, where a fault may have altered it;
    // stored digests are compared and kept under the true etag.
    const std::string etag = etag_of(st);
    if (const auto known = digests_.find(path); known != digests_.end() && known->second.first == etag)
        return with_digest(std::move(answer), known->second.second);

    reply r;
    r.later = [self = shared_from_this(), path, etag, answer, with_digest]() -> asio::awaitable<reply> {
        auto work = [path]() -> std::optional<std::string> {
            // Opened on the worker, and the length comes from this descriptor: the path may have
            // been given to another file since the stat above.
            const fd_handle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            struct stat now {};
            if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0) return std::nullopt;
            blake3_hasher hasher;
            blake3_hasher_init(&hasher);
            if (!hash_range(fd.get(), 0, static_cast<std::uint64_t>(now.st_size), hasher)) return std::nullopt;
            return hasher_digest(hasher);
        };
        const auto digest = co_await self->off_loop(std::move(work));
        if (!digest) refuse(500, "io_error", "cannot read " + path);
        // Kept only when the file did not change while it was read.
        struct stat after {};
        // The digest is still sent when the etag no longer matches; it is just not stored.
        if (::stat(path.c_str(), &after) == 0 && etag_of(after) == etag) self->digests_[path] = {etag, *digest};
        co_return with_digest(answer, *digest);
    };
    return r;
}

reply file_service::get(const request_view& req, world& w, const fault* f) {
    const std::string path = path_query(req, w);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) refuse_errno(errno, path, "no such file");
    if (S_ISDIR(st.st_mode)) refuse(400, "bad_request", "that is a folder");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string etag = etag_of(st);

    reply r;
    r.content_type = "application/octet-stream";
    r.headers = {{"ETag", etag}, {"Accept-Ranges", "bytes"}};
    r.body = file_body{path};

    const auto range_header = req.msg.find(http::field::range);
    // A range that does not parse is treated like a missing one, so the client gets status 200 and
    // the whole file.
    const auto range = range_header == req.msg.end() ? std::nullopt : parse_range(range_header->value());
    const auto if_range = req.msg.find(http::field::if_range);
    // The comparison is by exact text, so another etag or an HTTP date makes the answer the whole
    // file. A client resuming a changed file thus does not join parts of two versions.
    const bool stale = if_range != req.msg.end() && if_range->value() != etag;
    if (!range || stale || (f && f->kind == "changed")) return r;  // the whole file

    std::uint64_t first = range->first;
    std::uint64_t last = range->last;
    if (range->suffix) {
        // For a file of 1000 bytes, the last 200 start at 800. Asking for the last 5000 is held to
        // the size and starts at 0.
        first = size - std::min(range->last, size);
        // Wraps around for an empty file, but then `first` equals the size and the check below
        // answers 416 before this value is used.
        last = size - 1;
    }
    if (first >= size || (range->suffix && range->last == 0)) {
        reply none = error_reply(416, "range_not_satisfiable", "the file has " + std::to_string(size) + " bytes");
        none.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return none;
    }
    // An open end becomes the last byte: "bytes=900-" of 1000 bytes gives last 999 and length 100.
    last = std::min(last, size - 1);
    const std::uint64_t length = last - first + 1;
    // This fault changes the header alone; the body still begins at the true first byte.
    const std::uint64_t told_first = f && f->kind == "wrong_range" ? first + 1 : first;
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(told_first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(size));
    r.body = file_body{path, first, length};
    if (!asks_zstd(req) || (f && f->kind == "plain") || length > zstd_range_limit) return r;

    // The reply is copied into the closure before its `later` is set, so the copy carries the
    // status and headers but no delayed step of its own.
    r.later = [self = shared_from_this(), r, path, first, length]() -> asio::awaitable<reply> {
        struct packed {
            bool ok = false;
            std::string bytes;
            bool zstd = false;
        };
        auto work = [path, first, length] {
            packed p;
            const fd_handle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            std::string raw;
            // A file that has become shorter since the stat fails here and leads to a 500, rather
            // than to fewer bytes than Content-Range states.
            if (fd.get() < 0 || !read_exact(fd.get(), raw, first, static_cast<std::size_t>(length))) return p;
            p.ok = true;
            // With this much room, compression cannot fail for lack of space. Level 1 favours
            // speed over size.
            std::string out(ZSTD_compressBound(raw.size()), '\0');
            const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
            // Sent packed only when that saves something.
            if (!ZSTD_isError(n) && n < raw.size()) {
                out.resize(n);
                p.bytes = std::move(out);
                p.zstd = true;
            } else {
                p.bytes = std::move(raw);
            }
            return p;
        };
        auto got = co_await self->off_loop(std::move(work));
        if (!got.ok) refuse(500, "io_error", "cannot read " + path);
        reply answer = r;
        answer.body = bytes_body{std::move(got.bytes)};
        // Content-Range goes on counting unpacked bytes; the client has to unpack the body before
        // comparing lengths.
        if (got.zstd) answer.headers.emplace_back("x-zv-encoding", "zstd");
        co_return answer;
    };
    return r;
}

reply file_service::captures(const request_view& req, world& w, const fault*) {
    const std::string id = req.path().substr(std::string_view("/v1/captures/").size());
    // Looked up in the scenario in force now, so replacing the scenario also replaces which
    // captures exist.
    const auto found = w.current.captures.find(id);
    if (found == w.current.captures.end()) refuse(404, "not_found", "no such capture");
    reply r;
    r.body = found->second.body;
    r.content_type = found->second.mime;
    return r;
}

reply file_service::list(const request_view& req, world& w, const fault*) {
    const std::string path = path_query(req, w);
    // The directory is closed on every way out, including a refusal or an exception further down.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) refuse_errno(errno, path, "no such folder");
    json entries = json::array();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // readdir gives names in no set order. Sorting by bytes makes the answer repeatable, with "B"
    // before "a".
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // The root already ends in a slash; adding another would give "//name".
        const std::string full = path == "/" ? "/" + name : path + "/" + name;
        // lstat looks at a link itself, so a symlink is listed as one even when its target is
        // gone. Sockets, pipes and devices are listed as "file".
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;  // gone since the folder was read
        entries.push_back({{"name", name},
                           {"path", full},
                           {"kind", S_ISDIR(st.st_mode)   ? "dir"
                                    : S_ISLNK(st.st_mode) ? "symlink"
                                                          : "file"},
                           {"size", static_cast<std::uint64_t>(st.st_size)},
                           {"modified", utc_text(st.st_mtim.tv_sec)}});
    }
    return json_reply(200, {{"path", path}, {"entries", std::move(entries)}, {"truncated", false}});
}

// ---------------------------------------------------------------------------------------------
// Faults around the routes
// ---------------------------------------------------------------------------------------------

using file_handler = reply (file_service::*)(const request_view&, world&, const fault*);
using index_of = std::optional<std::uint64_t> (*)(const request_view&);

reply run_guarded(file_service& fs, file_handler handler, const request_view& req, world& w,
                  const std::optional<fault>& chosen) {
    const fault* f = chosen ? &*chosen : nullptr;
    if (f) {
        // The handler is not entered at all, so a replaced request leaves no trace: a chunk
        // answered this way is not written or marked done.
        if (auto instead = fault_instead(*f)) return std::move(*instead);
    }
    reply r;
    try {
        r = (fs.*handler)(req, w, f);
    } catch (const refusal& e) {
        r = e.answer;
    }
    if (!r.later) {
        if (f) fault_after(*f, r);
        return r;
    }
    // Refusals thrown after the first await come up here, outside the try above, so they are
    // caught again. The fault is bent onto the final answer, as the earlier reply has no real body
    // yet. Captures of a coroutine lambda live in the closure, so `later` must stay alive until
    // the coroutine ends.
    r.later = [inner = std::move(r.later), chosen]() -> asio::awaitable<reply> {
        reply done;
        try {
            done = co_await inner();
        } catch (const refusal& e) {
            done = e.answer;
        }
        if (chosen) fault_after(*chosen, done);
        co_return done;
    };
    return r;
}

route file_route(std::shared_ptr<file_service> fs, std::string method, std::string path, std::string fault_route,
                 file_handler handler, index_of index = nullptr) {
    return {
        "daemon", std::move(method), std::move(path), false,
        [fs = std::move(fs), fault_route = std::move(fault_route), handler, index](const request_view& req, world& w) {
            // Picked when the request arrives, before any delay, so "after" and "times" count in
            // order of arrival. Without an index function, a fault that names an index cannot
            // match the route.
            const fault* picked = pick_fault(w, req, fault_route, index ? index(req) : std::nullopt);
            // A copy: the scenario may be replaced while a delayed answer waits.
            std::optional<fault> chosen;
            if (picked) chosen = *picked;
            reply r;
            // The whole handler runs after the delay, so it sees the files, sessions and scenario
            // as they are then.
            if (chosen && chosen->delay.count() > 0) {
                // The request and the world outlive this: the connection awaits the answer.
                r.later = [fs, handler, &req, &w, chosen]() -> asio::awaitable<reply> {
                    asio::steady_timer timer(co_await asio::this_coro::executor, chosen->delay);
                    co_await timer.async_wait(tuple_awaitable);
                    co_return run_guarded(*fs, handler, req, w, chosen);
                };
            } else {
                r = run_guarded(*fs, handler, req, w, chosen);
            }
            // The fault's position in the scenario's list. The pointer is still valid because
            // nothing has been awaited since the pick, so the scenario cannot have been replaced.
            if (picked) r.note["fault"] = picked - w.current.faults.data();
            return r;
        }};
}

}  // namespace

// All routes share one service, which is how a chunk or a finish finds the session that a start
// created, and how stat uses digests from uploads.
void add_file_routes(router& routes, asio::any_io_executor loop, asio::thread_pool& workers) {
    const auto fs = std::make_shared<file_service>(std::move(loop), workers);
    routes.add(file_route(fs, "GET", "/v1/policy", "policy", &file_service::policy));
    routes.add(file_route(fs, "POST", "/v1/files/upload", "upload_start", &file_service::upload_start));
    routes.add(file_route(fs, "PUT", "/v1/files/upload/*", "chunk", &file_service::chunk, chunk_index));
    routes.add(file_route(fs, "POST", "/v1/files/upload/*", "finish", &file_service::finish));
    routes.add(file_route(fs, "GET", "/v1/files/stat", "stat", &file_service::stat));
    routes.add(file_route(fs, "GET", "/v1/files/get", "get", &file_service::get, range_index));
    routes.add(file_route(fs, "GET", "/v1/files/list", "list", &file_service::list));
    routes.add(file_route(fs, "GET", "/v1/captures/*", "captures", &file_service::captures));
}

}  // namespace standin
