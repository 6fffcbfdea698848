// `capture_download`: one screenshot or recording that a daemon keeps, fetched whole with a single
// GET, streamed into a part file and moved into place, then shown to the person if asked.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/paths.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "connect/connect.hpp"
#include "files/files.hpp"
#include "platform/reveal.hpp"
#include "targets/targets.hpp"
#include "xfer/engine.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using xfer::TransferContext;
using xfer::TransferError;
using xfer::XResult;

// A long recording may take a while to come over a slow path.
constexpr std::chrono::seconds capture_timeout{900};
constexpr unsigned max_attempts = 4;
constexpr std::size_t read_piece = 256 * 1024;
constexpr std::size_t head_size = 12;

bool is_capture_id(std::string_view id) { return !id.empty() && is_safe_id(id); }

// Only ASCII letters, digits and "-" survive, so the name can never climb out of the folder, hide
// itself or carry an extension of its own; every other character becomes one "_".
std::string sanitize_file_part(std::string_view text) {
    std::string out;
    for_each_code_point(text, [&](char32_t cp, std::string_view) {
        const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-';
        out.push_back(keep ? static_cast<char>(cp) : '_');
    });
    return out;
}

std::string_view capture_extension(std::string_view mime) {
    const std::string_view type = trim_space(mime.substr(0, mime.find(';')));
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/webp", "webp"},
        {"image/gif", "gif"}, {"video/mp4", "mp4"},  {"video/quicktime", "mov"},
    };
    for (const auto& [known, extension] : table)
        if (type == known) return extension;
    return "bin";
}

// The picture type that a file's first bytes show, if they show one.
std::optional<std::string_view> picture_extension(std::string_view head) {
    using namespace std::string_view_literals;
    if (head.starts_with("\x89PNG\r\n\x1a\n"sv)) return "png";
    if (head.starts_with("\xFF\xD8\xFF"sv)) return "jpg";
    if (head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv)) return "gif";
    if (head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) return "webp";
    return std::nullopt;
}

// The saved file's extension: the named media type's, except that a picture is named by what its
// bytes are, so a file that claims to be a picture and is not is never saved as one.
std::string_view saved_extension(std::string_view mime, std::string_view head) {
    const std::string_view named = capture_extension(mime);
    if (named != "png" && named != "jpg" && named != "gif" && named != "webp") return named;
    return picture_extension(head).value_or("bin");
}

// The media type the daemon named, when it is plain printable ASCII.
std::string capture_mime(const std::optional<std::string>& header) {
    const bool usable = header && std::all_of(header->begin(), header->end(),
                                              [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    return usable ? *header : "application/octet-stream";
}

std::string io_text(const std::error_code& error) { return xfer::local_io_error(error).message; }
std::error_code last_os_error() { return {errno, std::system_category()}; }

// Makes `path` a folder that only this user may enter: created 0700, or an existing folder of
// this user (never a symbolic link) narrowed to 0700.
std::error_code make_private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return last_os_error();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    std::error_code error;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        error = last_os_error();
    else if (info.st_uid != ::geteuid())
        error = std::make_error_code(std::errc::operation_not_permitted);
    else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        error = last_os_error();
    ::close(fd);
    return error;
}

// Where a capture is saved: the private captures folder for "cache", else Downloads/RI Vidovo.
Result<fs::path, std::error_code> capture_folder(const std::string& dest) {
    std::error_code error;
    const auto home = home_folder();
    if (dest != "cache") {
        const fs::path folder =
            home ? fs::path(*home) / "Downloads" / "RI Vidovo" : fs::temp_directory_path() / "RI Vidovo";
        fs::create_directories(folder, error);
        if (error) return error;
        return folder;
    }
    const fs::path cache = xdg_dir(XdgKind::cache).value_or(fs::temp_directory_path());
    fs::create_directories(cache, error);
    if (error) return error;
    const fs::path app = cache / "dir.ud.idovez";
    const fs::path folder = app / "zv-stream-captures";
    for (const auto& step : {app, folder})
        if (auto failed = make_private_folder(step)) return failed;
    return folder;
}

// The file names of one capture inside its folder.
struct CaptureNames {
    std::string base;
    std::string download() const { return base + ".download"; }
    std::string part() const { return download() + ".zvpart"; }
    std::string saved(std::string_view extension) const { return base + "." + std::string(extension); }
};

struct Fetched {
    std::uint64_t bytes = 0;
    std::string mime;
    std::string head;  // the first bytes of the body, enough to tell a picture's type
};

// Closes a descriptor that is still open when an attempt stops early.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

TransferError short_body(std::uint64_t got, std::uint64_t expected) {
    return TransferError::transport("unreachable", "the connection broke: got " + std::to_string(got) + " of " +
                                                       std::to_string(expected) + " bytes");
}

// One GET of the whole capture into the part file, moved to the finished-download name when the
// body is complete.
asio::awaitable<XResult<Fetched>> fetch_capture(const TransferContext& ctx, std::shared_ptr<xfer::Folder> folder,
                                                const CaptureNames& names, std::string url) {
    auto request = http::build_request("GET", std::move(url));
    request.timeout = capture_timeout;
    // Streamed into the part file, never held: a recording may be of any length.
    request.body_limit = http::no_body_limit;
    auto sent = co_await xfer::send_request(ctx, std::move(request));
    if (!sent) co_return sent.error();
    auto checked = co_await xfer::check_status(ctx, std::move(*sent));
    if (!checked) co_return checked.error();
    auto& answer = *checked;
    Fetched fetched{0, capture_mime(http::header_value(answer.headers, "content-type")), {}};

    auto opened =
        co_await xfer::on_pool(ctx, [&] { return folder->open_file(names.part(), O_WRONLY | O_CREAT | O_TRUNC); });
    if (!opened) co_return opened.error();
    if (!*opened) co_return xfer::local_io_error(opened->error());
    OpenFile file(opened->value());

    std::vector<char> buffer(read_piece);
    for (;;) {
        auto got = co_await race_with_cancel(ctx.cancel, answer.body->read_some(buffer.data(), buffer.size()));
        if (!got) co_return TransferError::cancelled();
        if (const auto* failed = std::get_if<http::Failure>(&*got)) {
            // A body that ends before its stated length is said as such, whichever layer noticed.
            if (failed->kind == http::FailureKind::read && answer.content_length)
                co_return short_body(fetched.bytes, *answer.content_length);
            co_return xfer::transport_error(*failed);
        }
        const std::size_t n = std::get<std::size_t>(*got);
        if (n == 0) break;
        auto wrote =
            co_await xfer::on_pool(ctx, [&] { return xfer::write_all_at(file.fd(), buffer.data(), n, fetched.bytes); });
        if (!wrote) co_return wrote.error();
        if (*wrote) co_return xfer::local_io_error(*wrote);
        if (fetched.head.size() < head_size)
            fetched.head.append(buffer.data(), std::min(n, head_size - fetched.head.size()));
        fetched.bytes += n;
    }
    auto close_file = [fd = file.release()] { return ::close(fd) == 0 ? std::error_code{} : last_os_error(); };
    auto closed = co_await xfer::on_pool(ctx, std::move(close_file));
    if (!closed) co_return closed.error();
    if (*closed) co_return xfer::local_io_error(*closed);

    if (answer.content_length && fetched.bytes != *answer.content_length)
        co_return short_body(fetched.bytes, *answer.content_length);

    auto moved = co_await xfer::on_pool(ctx, [&] { return folder->rename(names.part(), names.download()); });
    if (!moved) co_return moved.error();
    if (*moved) co_return xfer::local_io_error(*moved);
    co_return fetched;
}

// Up to four attempts with doubling waits; which failures earn another attempt is decided by the
// kind of failure (see the rules inside).
asio::awaitable<XResult<Fetched>> fetch_with_retries(const TransferContext& ctx, std::shared_ptr<xfer::Folder> folder,
                                                     const CaptureNames& names, const std::string& url) {
    std::optional<TransferError> last;
    bool hook_ran = false;
    bool verify_retry_used = false;
    unsigned missing_sessions = 0;
    // Only once per command: a second such failure is not going to be cured by trying again.
    auto use_verify_retry = [&] { return !std::exchange(verify_retry_used, true); };

    for (unsigned attempt = 1; attempt <= max_attempts; ++attempt) {
        if (attempt > 1) {
            const auto wait = xfer::attempt_retry_wait(ctx.settings->timings.retry_base_ms, attempt - 1);
            if (!co_await sleep_unless_cancelled(ctx.cancel, wait)) co_return TransferError::cancelled();
        }
        auto result = co_await fetch_capture(ctx, folder, names, url);
        if (result) co_return std::move(*result);
        TransferError error = std::move(result).error();
        last = error;

        if (error.kind == TransferError::Kind::cancelled) break;
        if (xfer::is_relay_only(error)) {
            if (hook_ran) co_return TransferError::other("relay_only", std::string(xfer::relay_only_text));
            hook_ran = true;
            if (const auto& hook = ctx.settings->direct_path_hook) co_await (*hook)();
            continue;
        }
        if (xfer::is_verification_failure(error) || error.kind == TransferError::Kind::changed) {
            if (!use_verify_retry()) break;
            continue;
        }
        // A missing session is always tried again; from the second one on it also spends the
        // once-only retry above, so a verification failure after it stops the command.
        if (xfer::is_missing_session(error)) {
            if (++missing_sessions >= 2) verify_retry_used = true;
            continue;
        }
        if (!xfer::is_retryable(error)) break;
    }
    if (!last) co_return TransferError::other("internal", "transfer failed");
    co_return std::move(*last);
}

Error command_error(const TransferError& error) {
    if (auto pair = xfer::error_code_message(error)) return make_error(pair->first, pair->second);
    return make_error("internal", "transfer failed");
}

}  // namespace

asio::awaitable<Result<nlohmann::ordered_json>> capture_download(Runtime& runtime, const AppState& state,
                                                                 Desktop& desktop, Result<DaemonTarget> target,
                                                                 std::string device, std::string id, std::string dest,
                                                                 std::string then) {
    if (!is_capture_id(id)) co_return make_error("bad_request", "bad capture id");
    if (!target) co_return target.error();
    auto base_url = co_await open_daemon_target(state.timings, *target);
    if (!base_url) co_return base_url.error();

    auto settings = xfer::transfer_tuning(state.timings.transfer);
    settings.direct_path_hook = xfer::make_direct_path_hook(*target, state.timings.transfer);
    // A token of its own that nothing cancels: a capture is small next to a transfer and has no
    // cancel button.
    const auto ctx =
        xfer::make_transfer_context_with(runtime, state.client, *base_url, std::move(settings), CancelToken{});

    auto prepared = co_await xfer::on_pool(ctx, [&dest]() -> Result<std::shared_ptr<xfer::Folder>, std::error_code> {
        auto folder = capture_folder(dest);
        if (!folder) return folder.error();
        return xfer::Folder::open(*folder);
    });
    if (!prepared) co_return make_error("io", prepared.error().message);
    if (!*prepared) co_return make_error("io", io_text(prepared->error()));
    const auto folder = prepared->value();

    const CaptureNames names{sanitize_file_part(device) + "-" + sanitize_file_part(id)};
    auto fetched = co_await fetch_with_retries(ctx, folder, names, ctx.base_url + "/v1/captures/" + id);
    if (!fetched) {
        co_await xfer::on_pool(ctx, [&] { return folder->remove(names.part()); });
        co_return command_error(fetched.error());
    }

    const std::string saved = names.saved(saved_extension(fetched->mime, fetched->head));
    auto moved = co_await xfer::on_pool(ctx, [&] { return folder->rename(names.download(), saved); });
    if (!moved) co_return make_error("io", moved.error().message);
    if (*moved) co_return make_error("io", io_text(*moved));

    const fs::path saved_path = folder->path() / saved;
    if (then == "reveal" || then == "open") {
        auto shown = co_await xfer::on_pool(ctx, [&] {
            return then == "reveal" ? reveal_file(desktop, saved_path) : open_with_default_app(desktop, saved_path);
        });
        if (!shown) co_return make_error("open", shown.error().message);
        if (*shown) co_return make_error("open", **shown);
    }
    co_return nlohmann::ordered_json{
        {"path", path_text(saved_path)}, {"bytes", fetched->bytes}, {"mime", fetched->mime}};
}

}  // namespace vidovo
