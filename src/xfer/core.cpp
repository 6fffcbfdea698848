// What every transfer shares: its messages, its settings, its error record and the way its
// requests are sent and judged, the folder handle its files go through, and the command shape
// around the two engines.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <sys/stat.h>

#include "base/flags.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "net/daemon_errors.hpp"
#include "shell/json.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {

// ----- messages ------------------------------------------------------------------------------------

ordered_json progress_message(const ProgressNote& note) {
    if (note.hashing) return ordered_json{{"type", "hashing"}};
    ordered_json m;
    m["type"] = "progress";
    m["done"] = note.done;
    m["total"] = note.total;
    m["bps"] = note.bps;
    m["resumed_from"] = note.resumed_from;
    return m;
}

ordered_json done_message(std::uint64_t size, const std::optional<std::string>& blake3, std::uint64_t resumed_from) {
    ordered_json m;
    m["type"] = "done";
    m["size"] = size;
    m["blake3"] = blake3 ? ordered_json(*blake3) : ordered_json(nullptr);
    m["verified"] = "ok";
    m["resumed_from"] = resumed_from;
    return m;
}

ordered_json error_message(const std::string& code, const std::string& message) {
    ordered_json m;
    m["type"] = "error";
    m["code"] = code;
    m["message"] = message;
    return m;
}

ordered_json cancelled_message() { return ordered_json{{"type", "cancelled"}}; }

ordered_json undelivered_error(const std::string& failure) { return error_message("io", failure); }

// ----- settings ------------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_env_u64(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

TransferSettings transfer_tuning_from(const std::function<const char*(const char*)>& lookup) {
    auto number = [&](const char* name) -> std::optional<std::uint64_t> {
        const char* value = lookup(name);
        if (!value) return std::nullopt;
        return parse_env_u64(value);
    };
    TransferSettings s;
    if (auto wait = number("ZV_CLIENT_APPROVAL_WAIT_S"))
        s.approval_wait = std::chrono::seconds(std::clamp<std::uint64_t>(*wait, 10, 1000));
    if (auto streams = number("ZV_STREAMS"))
        s.streams = static_cast<unsigned>(std::clamp<std::uint64_t>(*streams, 1, 32));
    if (auto mb = number("ZV_CHUNK_MB")) {
        constexpr std::uint64_t mib = 1024 * 1024;
        const std::uint64_t bytes = *mb > std::numeric_limits<std::uint64_t>::max() / mib
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : *mb * mib;
        s.chunk_size = clamp_chunk(bytes);
    }
    if (const char* compress = lookup("ZV_COMPRESS"); compress && is_valid_utf8(compress)) {
        const std::string_view v(compress);
        s.compress = !(v == "0" || ascii_iequals(v, "off"));
    }
    return s;
}

TransferSettings transfer_tuning(const TransferTimings& timings) {
    auto settings = transfer_tuning_from([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
    settings.timings = timings;
    return settings;
}

std::chrono::milliseconds chunk_retry_wait(std::uint64_t base_ms, unsigned tries_made, bool busy) {
    return std::chrono::milliseconds(base_ms * tries_made * (busy ? 4 : 1));
}

std::chrono::milliseconds attempt_retry_wait(std::uint64_t base_ms, unsigned attempts_made) {
    if (attempts_made == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(base_ms * 3 * (std::uint64_t{1} << std::min(attempts_made - 1, 20u)));
}

// ----- errors --------------------------------------------------------------------------------------

namespace {

bool integrity_failed(const TransferError& e) {
    return e.kind == TransferError::Kind::daemon && member_is_true(e.body, "integrity_failed");
}

}  // namespace

std::optional<std::pair<std::string, std::string>> error_code_message(const TransferError& e) {
    using K = TransferError::Kind;
    switch (e.kind) {
        case K::cancelled:
            return std::nullopt;
        case K::daemon:
            if (integrity_failed(e)) return std::pair<std::string, std::string>{"checksum_mismatch", e.message};
            return std::pair{e.code, e.message};
        case K::transport:
        case K::other:
            return std::pair{e.code, e.message};
        case K::mismatch:
            return std::pair<std::string, std::string>{"checksum_mismatch", e.message};
        case K::changed:
            return std::pair<std::string, std::string>{"changed", std::string(changed_text)};
        case K::local_io:
            return std::pair<std::string, std::string>{"local_io", e.message};
    }
    return std::nullopt;
}

bool is_relay_only(const TransferError& e) { return e.kind == TransferError::Kind::daemon && e.code == "relay_only"; }

bool is_verification_failure(const TransferError& e) {
    return e.kind == TransferError::Kind::mismatch || integrity_failed(e);
}

bool is_missing_session(const TransferError& e) {
    if (e.kind != TransferError::Kind::daemon) return false;
    if (e.code == "not_found" && e.message.find("upload session") != std::string::npos) return true;
    return e.body.is_object() && e.body.contains("missing");
}

bool is_retryable(const TransferError& e) {
    if (e.kind == TransferError::Kind::transport) return true;
    return e.kind == TransferError::Kind::daemon && (e.status >= 500 || e.code == "busy");
}

bool is_busy(const TransferError& e) { return e.kind == TransferError::Kind::daemon && e.code == "busy"; }

TransferError transport_error(const http::Failure& failure) {
    switch (failure.kind) {
        case http::FailureKind::cancelled:
            return TransferError::cancelled();
        case http::FailureKind::timeout:
        case http::FailureKind::not_sent:
        case http::FailureKind::connect:
        case http::FailureKind::no_descriptors: {
            Error error = http::failure_error(failure, http::Asked::daemon);
            return TransferError::transport(std::move(error.kind), std::move(error.message));
        }
        // The file being sent shrank or could not be read: a local failure, not the network's.
        case http::FailureKind::body_file:
            return TransferError::local_io(failure.description);
        // The daemon answered, with more than is read: asking again would get the same answer.
        case http::FailureKind::too_long: {
            Error error = http::failure_error(failure, http::Asked::daemon);
            return TransferError::other(std::move(error.kind), std::move(error.message));
        }
        // Not the client's words alone, as a single request has them (http::failure_error): a transfer
        // breaks mid-way through many requests, and says so.
        default:
            return TransferError::transport("unreachable", "the connection to zvd broke: " + failure.description);
    }
}

TransferError local_io_error(const std::error_code& error) { return TransferError::local_io(error.message()); }

TransferError local_io_errno(int error) { return local_io_error(std::error_code(error, std::generic_category())); }

TransferError unexpected_answer(std::string_view why) {
    return TransferError::other("internal", "unexpected answer from zvd: " + std::string(why));
}

Outcome Outcome::from(const TransferError& error) {
    auto pair = error_code_message(error);
    if (!pair) return Outcome::cancelled();
    return Outcome::error(std::move(pair->first), std::move(pair->second));
}

// ----- one transfer's requests ----------------------------------------------------------------------

TransferContext make_transfer_context_with(Runtime& runtime, const http::Client& client, std::string base_url,
                                           TransferSettings settings, CancelToken cancel) {
    TransferContext ctx;
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    ctx.base_url = std::move(base_url);
    ctx.client = client;
    ctx.approval_wait_s =
        std::make_shared<std::atomic<std::uint64_t>>(static_cast<std::uint64_t>(settings.approval_wait.count()));
    ctx.settings = std::make_shared<const TransferSettings>(std::move(settings));
    ctx.cancel = std::move(cancel);
    ctx.runtime = &runtime;
    return ctx;
}

TransferContext make_transfer_context(Runtime& runtime, const AppState& state, std::string base_url,
                                      const DaemonTarget& target, MessageOut out, CancelToken cancel) {
    TransferSettings settings = transfer_tuning(state.timings.transfer);
    settings.direct_path_hook = make_direct_path_hook(target, state.timings.transfer);
    settings.event_sink = std::make_shared<const std::function<void(const ProgressNote&)>>(
        [out = std::move(out)](const ProgressNote& note) {
            if (out) out(progress_message(note));
        });
    return make_transfer_context_with(runtime, state.client, std::move(base_url), std::move(settings),
                                      std::move(cancel));
}

asio::awaitable<XResult<http::StreamedResponse>> send_request(const TransferContext& ctx, http::Request request) {
    request.bulk = true;
    auto answer = co_await race_with_cancel(ctx.cancel, ctx.client.open(std::move(request)));
    if (!answer) co_return TransferError::cancelled();
    if (auto* failed = std::get_if<http::Failure>(&*answer)) co_return transport_error(*failed);
    co_return std::move(std::get<http::StreamedResponse>(*answer));
}

TransferError daemon_error(unsigned status, std::string_view body) {
    nlohmann::json value = http::parse_json_body(body).value_or(nlohmann::json());
    auto words = http::daemon_words(value);
    std::string code = std::move(words.error).value_or("http_" + std::to_string(status));
    std::string message;
    if (words.message) {
        message = std::move(*words.message);
    } else {
        // Cut as the daemon's words are.
        constexpr std::size_t chars = http::daemon_words_chars;
        std::size_t characters = 0;
        bool blank = true;
        // So many characters take at most four bytes each, however the text is broken.
        for_each_code_point(lossy_utf8(body.substr(0, 4 * chars)), [&](char32_t cp, std::string_view bytes) {
            if (characters == chars) return;
            ++characters;
            message += bytes;
            if (!is_unicode_space(cp)) blank = false;
        });
        if (blank) message = "zvd answered " + std::to_string(status);
    }
    return TransferError::daemon(std::move(code), std::move(message), std::move(value),
                                 static_cast<std::uint16_t>(std::min<unsigned>(status, 65535)));
}

asio::awaitable<XResult<http::StreamedResponse>> check_status(const TransferContext& ctx,
                                                              http::StreamedResponse answer) {
    if (answer.status >= 200 && answer.status <= 299) co_return std::move(answer);
    auto body = co_await read_body(ctx, answer);
    co_return daemon_error(answer.status, body ? std::string_view(*body) : std::string_view());
}

asio::awaitable<XResult<std::string>> read_body(const TransferContext& ctx, http::StreamedResponse& answer) {
    auto body = co_await race_with_cancel(ctx.cancel, http::read_whole_body(answer, whole_answer_limit));
    if (!body) co_return TransferError::cancelled();
    if (auto* failed = std::get_if<http::Failure>(&*body)) co_return transport_error(*failed);
    co_return std::move(std::get<std::string>(*body));
}

asio::awaitable<XResult<nlohmann::json>> read_json(const TransferContext& ctx, http::StreamedResponse& answer) {
    auto body = co_await read_body(ctx, answer);
    if (!body) co_return std::move(body).error();
    auto parsed = shell::read_json(*body, {.max_values = http::whole_answer_values});
    if (auto* refused = std::get_if<shell::JsonRefusal>(&parsed)) co_return unexpected_answer(refused->text);
    co_return std::move(std::get<nlohmann::json>(parsed));
}

std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix) {
    const auto name = path.filename();
    if (name.empty() || name == "." || name == "..") return path / std::string(suffix);
    auto sibling = path;
    sibling.replace_filename(name.native() + std::string(suffix));
    return sibling;
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto encode = [](std::string_view text) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string query;
    for (const auto& [key, value] : pairs) {
        query += query.empty() ? '?' : '&';
        query += encode(key) + "=" + encode(value);
    }
    return query;
}

// ----- the folder handle ----------------------------------------------------------------------------

Result<std::shared_ptr<Folder>, std::error_code> Folder::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    return std::shared_ptr<Folder>(new Folder(path, fd));
}

Folder::~Folder() { ::close(fd_); }

namespace {
bool single_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
}  // namespace

namespace {

class FolderFileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "folder file"; }
    std::string message(int value) const override {
        switch (static_cast<FolderFileError>(value)) {
            case FolderFileError::not_regular:
                return "something that is not a regular file has that name";
            case FolderFileError::linked:
                return "that file has other names (hard links), so it is not written";
        }
        return "unknown folder file error";
    }
};

int openat_retrying(int folder, const std::string& name, int flags, unsigned mode) {
    int fd;
    do fd = ::openat(folder, name.c_str(), flags, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::error_code make_error_code(FolderFileError error) {
    static const FolderFileCategory category;
    return {static_cast<int>(error), category};
}

Result<int, std::error_code> Folder::open_file(const std::string& name, int flags, unsigned mode) const {
    if (!single_component(name)) return std::make_error_code(std::errc::invalid_argument);
    // Non-blocking, so that a FIFO planted under the name cannot hold the open for ever; the
    // descriptor is only kept once it is known to be a regular file. Truncation waits for that
    // check too, or it would empty whatever a planted hard link points at.
    const bool truncate = (flags & O_TRUNC) != 0;
    const int base = (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    if (flags & O_CREAT) {
        // A file made here is new and has no other name; only an existing one needs the checks.
        fd = openat_retrying(fd_, name, base | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST || (flags & O_EXCL)) {
            if (fd < 0) return last_error();
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
    }
    fd = openat_retrying(fd_, name, base, mode);
    if (fd < 0) return last_error();
    struct stat st {};
    std::error_code refused;
    if (::fstat(fd, &st) != 0)
        refused = last_error();
    else if (!S_ISREG(st.st_mode))
        refused = make_error_code(FolderFileError::not_regular);
    else if (st.st_nlink > 1)
        refused = make_error_code(FolderFileError::linked);
    else if (truncate && ::ftruncate(fd, 0) != 0)
        refused = last_error();
    if (refused) {
        ::close(fd);
        return refused;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::error_code Folder::rename(const std::string& from, const std::string& to) const {
    if (!single_component(from) || !single_component(to)) return std::make_error_code(std::errc::invalid_argument);
    return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code Folder::remove(const std::string& name) const {
    if (!single_component(name)) return std::make_error_code(std::errc::invalid_argument);
    return ::unlinkat(fd_, name.c_str(), 0) == 0 ? std::error_code() : last_error();
}

std::error_code Folder::sync() const { return ::fsync(fd_) == 0 ? std::error_code() : last_error(); }

// ----- the command shape ------------------------------------------------------------------------------

void send_final_event(const Outcome& outcome, const MessageOut& out) {
    if (!out) return;
    if (outcome.kind == Outcome::Kind::error)
        out(error_message(outcome.code, outcome.message));
    else if (outcome.kind == Outcome::Kind::cancelled)
        out(cancelled_message());
}

namespace {

// Delivery failures (the page went away) never change a transfer's course.
MessageOut guarded(MessageOut out) {
    return [out = std::move(out)](const ordered_json& message) {
        try {
            if (out) out(message);
        } catch (...) {}
    };
}

template <class Engine>
asio::awaitable<void> run_registered(AppState& state, const std::string& id, MessageOut out, Engine engine) {
    CancelToken token;
    register_transfer(state, id, token);
    const Outcome outcome = co_await engine(token);
    // Only this transfer's own entry goes: a newer transfer under the same id stays cancellable.
    remove_transfer(state, id, token);
    send_final_event(outcome, out);
}

}  // namespace

asio::awaitable<void> files_upload(Runtime& runtime, AppState& state, UploadRequest request, MessageOut out) {
    out = guarded(std::move(out));
    co_await run_registered(state, request.id, out, [&](CancelToken token) {
        return run_upload(EngineEnv{runtime, state, out}, request.target, request.local_path, request.zaduzu_path,
                          std::move(token));
    });
}

asio::awaitable<void> files_download(Runtime& runtime, AppState& state, DownloadRequest request, MessageOut out) {
    out = guarded(std::move(out));
    co_await run_registered(state, request.id, out, [&](CancelToken token) {
        return run_download(EngineEnv{runtime, state, out}, request.target, request.zaduzu_path, request.local_dir,
                            request.name, std::move(token));
    });
}

}  // namespace vidovo::xfer
