// Every request, connection and websocket frame the stand-in sees, in order: kept in memory for
// the control endpoint and appended to the log file as JSON lines.
#include <algorithm>
#include <cstdio>

#include "standin.hpp"

namespace standin {

namespace {

// Wall-clock seconds with a fraction, for reading next to other logs; the order of entries comes
// from seq, since this clock can be set back.
double unix_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The file is opened for appending, so lines from earlier runs stay. Without a file name the
// entries are kept in memory alone.
event_log::event_log(asio::any_io_executor exec, const std::optional<std::string>& file, std::size_t body_limit)
    : exec_(std::move(exec)), body_limit_(body_limit) {
    if (file) {
        file_ = std::fopen(file->c_str(), "a");
        if (!file_) throw std::runtime_error("cannot open the log file " + *file);
    }
}

event_log::~event_log() {
    if (file_) std::fclose(file_);
}

void event_log::add(json entry) {
    // Numbering starts at 1, so a "since" of 0 matches every entry.
    entry["seq"] = ++seq_;
    entry["time"] = unix_time();
    if (file_) {
        // Written and flushed at once: a test that kills the stand-in still finds every line.
        const std::string line = dump_line(entry);
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }
    entries_.push_back(std::move(entry));
    // Cancelling a timer just queues its completion, so the list does not change during this loop.
    // Each woken wait counts again and goes back to sleep if it still has too few.
    for (auto* waiter : waiters_) waiter->cancel();
}

std::size_t event_log::count_after(std::uint64_t since, const std::string& kind) const {
    return std::count_if(entries_.begin(), entries_.end(), [&](const json& e) {
        return e["seq"].get<std::uint64_t>() > since && (kind.empty() || e["kind"] == kind);
    });
}

json event_log::after(std::uint64_t since, const std::string& kind) const {
    json out = json::array();
    for (const auto& e : entries_)
        if (e["seq"].get<std::uint64_t>() > since && (kind.empty() || e["kind"] == kind)) out.push_back(e);
    return out;
}

asio::awaitable<json> event_log::wait(std::uint64_t since, std::string kind, std::size_t count, millis limit) {
    // The deadline is fixed once, so entries that wake the wait without satisfying it do not
    // extend it. A count of 0 returns at once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(exec_);
    while (count_after(since, kind) < count && std::chrono::steady_clock::now() < deadline) {
        timer.expires_at(deadline);
        // The timer lives in this coroutine's frame, so its pointer must leave the list as soon as
        // the wait resumes; a later add() would otherwise cancel a timer that is gone.
        waiters_.push_back(&timer);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::erase(waiters_, &timer);
    }
    co_return after(since, kind);
}

// The numbering goes on after a clear, so a "since" taken earlier keeps its meaning.
std::uint64_t event_log::clear() {
    entries_.clear();
    return seq_;
}

// The size is that of the whole body even when the stored bytes are cut. With a limit of 4, a body
// of 10 bytes under the key "body" gives body_size 10, the first 4 bytes in body_b64, and
// body_truncated.
void event_log::put_body(json& entry, const std::string& key, std::string_view bytes) const {
    entry[key + "_size"] = bytes.size();
    entry[key + "_b64"] = base64_encode(bytes.substr(0, body_limit_));
    if (bytes.size() > body_limit_) entry[key + "_truncated"] = true;
}

}  // namespace standin
