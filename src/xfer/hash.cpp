// The local half of a transfer's verification and its progress reports: the "zv-blake3" thread
// that hashes the file chunk by chunk as chunks become ready, positional file I/O shared with the
// engines, the rate window and ticker, and the done bitmaps.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <exception>
#include <new>
#include <variant>

#include <blake3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/mman.h>

#include "base/await.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {

namespace {

// Failures of our own file and hashing steps that have no errno.
enum class HashFailure { short_read = 1, short_write, stopped, panicked };

class HashFailureCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "xfer"; }
    std::string message(int value) const override {
        switch (static_cast<HashFailure>(value)) {
            case HashFailure::short_read:
                return "failed to fill whole buffer";
            case HashFailure::short_write:
                return "failed to write whole buffer";
            case HashFailure::stopped:
                return "stopped";
            case HashFailure::panicked:
                return "hasher thread panicked";
        }
        return "unknown failure";
    }
};

std::error_code make_failure(HashFailure failure) {
    static const HashFailureCategory category;
    return {static_cast<int>(failure), category};
}

std::error_code last_system_error() { return {errno, std::system_category()}; }

}  // namespace

// ----- the gate and the file --------------------------------------------------------------------

void HashGate::set(std::size_t index) {
    bool wanted = false;
    {
        std::lock_guard lock(mutex);
        if (index < ready.size()) ready[index] = 1;
        wanted = index == awaited;
    }
    // The hashing thread goes in order: a chunk past the one it waits for does not wake it.
    if (wanted) wakeup.notify_all();
}

bool HashGate::is_set(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < ready.size() && ready[index] == 1;
}

void HashGate::stop() {
    std::vector<std::pair<std::uint64_t, ChunkBufferPtr>> unhashed;
    std::vector<ChunkBufferPtr> unused;
    {
        // Under the lock, so a waiter that has just found its chunk missing cannot miss the wakeup.
        std::lock_guard lock(mutex);
        stopped = true;
        unhashed.swap(handed);
        unused.swap(spare);
    }
    wakeup.notify_all();
}

std::vector<std::uint8_t> HashGate::snapshot() {
    std::lock_guard lock(mutex);
    return ready;
}

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

ChunkBuffer::ChunkBuffer(std::size_t capacity, std::shared_ptr<std::atomic<std::size_t>> live)
    : capacity_(capacity), live_(std::move(live)) {
    // Mapped with room to start on a huge-page boundary; the slack before and after goes back.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = (std::max<std::size_t>(capacity, 1) + page - 1) / page * page;
    void* mapped = ::mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<char*>(mapped);
    const auto misalign = reinterpret_cast<std::uintptr_t>(start) % huge_page;
    const std::size_t before = misalign == 0 ? 0 : huge_page - misalign;
    if (before > 0) ::munmap(start, before);
    if (huge_page - before > 0) ::munmap(start + before + length, huge_page - before);
    data_ = start + before;
    mapped_ = length;
    // A hint, and only for the whole huge pages: the byte or two past a chunk's size (room to see
    // an answer that is too long) stay on small pages instead of costing a huge page each, zeroed
    // by the kernel on first touch. The buffer works without it.
    if (const std::size_t whole = capacity / huge_page * huge_page; whole > 0)
        (void)::madvise(data_, whole, MADV_HUGEPAGE);
    if (live_) live_->fetch_add(1);
}

ChunkBuffer::~ChunkBuffer() {
    ::munmap(data_, mapped_);
    if (live_) live_->fetch_sub(1);
}

ChunkBufferPtr HashGate::take_buffer() {
    {
        std::lock_guard lock(mutex);
        if (!spare.empty()) {
            auto buffer = std::move(spare.back());
            spare.pop_back();
            return buffer;
        }
        if (live->load() >= buffer_limit && !handed.empty()) {
            // The hasher reaches the highest index last: reading that one back costs the least.
            auto furthest = std::max_element(handed.begin(), handed.end(),
                                             [](const auto& a, const auto& b) { return a.first < b.first; });
            auto buffer = std::move(furthest->second);
            handed.erase(furthest);
            return buffer;
        }
        // Made under the lock, so that workers asking at once cannot all pass the limit. Past it
        // only when every buffer is in use elsewhere, which the limit leaves no room for.
        return std::make_unique<ChunkBuffer>(buffer_capacity, live);
    }
}

void HashGate::set_written(std::size_t index, ChunkBufferPtr bytes) {
    bool wanted = false;
    {
        std::lock_guard lock(mutex);
        if (index < ready.size()) {
            ready[index] = 1;
            if (bytes && !stopped.load()) handed.emplace_back(index, std::move(bytes));
        }
        wanted = index == awaited;
    }
    if (wanted) wakeup.notify_all();
}

void HashGate::give_back(ChunkBufferPtr buffer) {
    if (!buffer) return;
    std::lock_guard lock(mutex);
    if (!stopped.load()) spare.push_back(std::move(buffer));
}

ChunkBufferPtr HashGate::take_handed(std::uint64_t index) {
    for (auto it = handed.begin(); it != handed.end(); ++it) {
        if (it->first != index) continue;
        auto bytes = std::move(it->second);
        handed.erase(it);
        return bytes;
    }
    return nullptr;
}

SharedFile::~SharedFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Moves `len` bytes at `offset` with a positional call `step(moved, remaining, at)` that may move
// fewer; interrupted calls are retried, and a call that moves nothing ends with `on_zero`.
template <class Step>
std::error_code whole_at(Step step, std::uint64_t len, std::uint64_t offset, HashFailure on_zero) {
    for (std::uint64_t moved = 0; moved < len;) {
        const ssize_t n = step(moved, static_cast<std::size_t>(len - moved), static_cast<off_t>(offset + moved));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_system_error();
        }
        if (n == 0) return make_failure(on_zero);
        moved += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

std::error_code read_exact_at(int fd, char* dest, std::uint64_t len, std::uint64_t offset) {
    return whole_at([&](std::uint64_t moved, std::size_t n, off_t at) { return ::pread(fd, dest + moved, n, at); }, len,
                    offset, HashFailure::short_read);
}

std::error_code write_all_at(int fd, const char* data, std::uint64_t len, std::uint64_t offset) {
    return whole_at([&](std::uint64_t moved, std::size_t n, off_t at) { return ::pwrite(fd, data + moved, n, at); },
                    len, offset, HashFailure::short_write);
}

// ----- the hashing thread -----------------------------------------------------------------------

namespace {

using Digest = std::array<std::uint8_t, 32>;

// What the thread leaves; shared with the thread so that a Hasher nobody joins can go away first.
struct HashSlot {
    std::variant<std::monostate, Digest, std::error_code> result;
    std::atomic<bool> abandoned{false};
};

// The pieces the hashing thread's readers copy out of the file, how many they keep ready, and how
// many readers there are: copying out of the page cache runs at about the pace of hashing, so one
// reader alone would hold the hashing back.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;
constexpr std::size_t piece_slots = 6;
constexpr std::size_t reader_count = 2;

// Copies the parts of the file that the hashing thread needs out of it on threads of their own, a
// few pieces ahead, so that reading and hashing run side by side instead of in turn. Ranges are
// asked for in the order they will be hashed, and their pieces come back in that order. Without a
// thread of its own (the system refused them) each piece is read when it is taken.
class ReadAhead {
public:
    struct Piece {
        const char* data = nullptr;
        std::size_t size = 0;
        std::error_code error;
    };

    // The ring is a chunk buffer: on huge pages where the system has them, few to fault in.
    explicit ReadAhead(int fd) : fd_(fd), memory_(piece_bytes * piece_slots, nullptr) {
        for (std::size_t i = 0; i < reader_count; ++i) {
            try {
                readers_.emplace_back([this] {
                    ::pthread_setname_np(::pthread_self(), "zv-blake3-read");
                    read_ahead();
                });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        to_readers_.notify_all();
        for (auto& reader : readers_) reader.join();
    }

    // Adds [offset, offset + len) after the ranges asked for so far. Its pieces are its own: none
    // holds bytes of two ranges, so the taker can count a range's pieces out to its length.
    void ask(std::uint64_t offset, std::uint64_t len) {
        if (len == 0) return;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            asked_.emplace_back(offset, len);
            wake = readers_waiting_ > 0 && taken_ < piece_slots;
        }
        if (wake) to_readers_.notify_all();
    }

    // The next piece of the ranges asked for, once it has been read; valid until done().
    Piece next() {
        if (readers_.empty()) return read_here();
        std::unique_lock lock(mutex_);
        while (taken_ == 0 || !slots_[head_].filled) {
            hasher_waiting_ = true;
            to_hasher_.wait(lock);
            hasher_waiting_ = false;
        }
        const Slot& slot = slots_[head_];
        return {bytes_of(head_), slot.size, slot.error};
    }

    // The piece last taken may be overwritten.
    void done() {
        if (readers_.empty()) return;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            slots_[head_] = Slot{};
            head_ = (head_ + 1) % piece_slots;
            --taken_;
            // The readers are woken for half the slots at once, not for every piece.
            wake = readers_waiting_ > 0 && !asked_.empty() && piece_slots - taken_ >= piece_slots / 2;
        }
        if (wake) to_readers_.notify_all();
    }

private:
    struct Slot {
        bool filled = false;
        std::size_t size = 0;
        std::error_code error;
    };

    char* bytes_of(std::size_t index) const { return memory_.data() + index * piece_bytes; }

    // Takes the next piece of the ranges asked for: its offset and length; under the lock.
    std::pair<std::uint64_t, std::size_t> take_range() {
        auto& [offset, len] = asked_.front();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, piece_bytes));
        const auto taken = std::make_pair(offset, n);
        offset += n;
        len -= n;
        if (len == 0) asked_.pop_front();
        return taken;
    }

    Piece read_here() {
        std::pair<std::uint64_t, std::size_t> range;
        {
            std::lock_guard lock(mutex_);
            if (asked_.empty()) return {nullptr, 0, make_failure(HashFailure::short_read)};
            range = take_range();
        }
        return {bytes_of(0), range.second, read_exact_at(fd_, bytes_of(0), range.second, range.first)};
    }

    void read_ahead() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!stop_ && (asked_.empty() || taken_ == piece_slots)) {
                ++readers_waiting_;
                to_readers_.wait(lock);
                --readers_waiting_;
            }
            if (stop_) return;
            const auto [offset, len] = take_range();
            // The slot after those already taken: the hashing thread looks at it only once it is
            // filled, and taking pieces out does not move it.
            const std::size_t index = (head_ + taken_) % piece_slots;
            ++taken_;
            lock.unlock();
            const auto error = read_exact_at(fd_, bytes_of(index), len, offset);
            lock.lock();
            slots_[index] = Slot{true, len, error};
            if (error) asked_.clear();  // the hashing thread ends at this piece
            if (hasher_waiting_ && index == head_) to_hasher_.notify_one();
        }
    }

    const int fd_;
    const ChunkBuffer memory_;
    std::mutex mutex_;
    std::condition_variable to_readers_;
    std::condition_variable to_hasher_;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> asked_;  // not yet being read: offset, length
    std::array<Slot, piece_slots> slots_{};
    std::size_t head_ = 0;   // the slot the hashing thread takes next
    std::size_t taken_ = 0;  // slots from head_ on that are being read or hold a piece
    std::size_t readers_waiting_ = 0;
    bool hasher_waiting_ = false;
    bool stop_ = false;
    std::vector<std::thread> readers_;  // last: started once everything above exists
};

struct HashJob {
    FilePtr file;
    std::uint64_t size;
    std::uint64_t chunk;
    std::uint64_t count;
    std::shared_ptr<HashGate> gate;
    std::shared_ptr<HashSlot> slot;

    bool unwanted() const { return gate->stopped.load() || slot->abandoned.load(); }

    std::uint64_t offset_of(std::uint64_t n) const { return n > UINT64_MAX / chunk ? UINT64_MAX : n * chunk; }
    std::uint64_t length_of(std::uint64_t n) const {
        const std::uint64_t offset = offset_of(n);
        return std::min(offset >= size ? 0 : size - offset, chunk);
    }

    // Waits until chunk n may be hashed, and takes its bytes when a worker left them in memory;
    // false when the transfer no longer wants the digest first.
    bool wait_for_chunk(std::uint64_t n, ChunkBufferPtr& bytes) {
        std::unique_lock lock(gate->mutex);
        for (;;) {
            if (unwanted()) return false;
            if (n < gate->ready.size() && gate->ready[n] == 1) {
                gate->awaited = HashGate::no_chunk;
                bytes = gate->take_handed(n);
                return true;
            }
            gate->awaited = n;
            gate->wakeup.wait(lock);
        }
    }

    // Asks the reader for the chunks from `next` on that are ready with no bytes left in memory:
    // those will be read from the file whatever happens next, since a chunk's bytes are handed over
    // only as it becomes ready. Stops at the first chunk that is not. The first chunk not asked for.
    std::uint64_t ask_ready_chunks(ReadAhead& ahead, std::uint64_t next) {
        std::lock_guard lock(gate->mutex);
        for (; next < count && next < gate->ready.size() && gate->ready[next] == 1; ++next) {
            const bool in_memory = std::any_of(gate->handed.begin(), gate->handed.end(),
                                               [next](const auto& handed) { return handed.first == next; });
            if (in_memory) break;
            ahead.ask(offset_of(next), length_of(next));
        }
        return next;
    }

    std::variant<Digest, std::error_code> run() {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        if (count > 0 && chunk == 0) return make_failure(HashFailure::short_read);
        // Made on the first chunk that has to be read from the file: a download whose chunks all
        // stay in memory never needs it.
        std::unique_ptr<ReadAhead> ahead;
        std::uint64_t asked_up_to = 0;  // the chunks before it have been asked of the reader
        for (std::uint64_t n = 0; n < count; ++n) {
            // Looked at before every chunk, not only while waiting: an upload's chunks are all
            // ready, and its thread would otherwise read to the end of a file nobody wants hashed.
            ChunkBufferPtr bytes;
            if (!wait_for_chunk(n, bytes)) return make_failure(HashFailure::stopped);
            const std::uint64_t len = length_of(n);
            if (bytes && bytes->size == len && n >= asked_up_to) {
                blake3_hasher_update(&hasher, bytes->data(), static_cast<std::size_t>(len));
                gate->give_back(std::move(bytes));
                continue;
            }
            gate->give_back(std::move(bytes));
            if (!ahead) ahead = std::make_unique<ReadAhead>(file->fd());
            if (n >= asked_up_to) {
                ahead->ask(offset_of(n), len);
                asked_up_to = n + 1;
            }
            asked_up_to = std::max(asked_up_to, ask_ready_chunks(*ahead, asked_up_to));
            for (std::uint64_t at = 0; at < len;) {
                const auto piece = ahead->next();
                if (piece.error) return piece.error;
                blake3_hasher_update(&hasher, piece.data, piece.size);
                at += piece.size;
                ahead->done();
            }
        }
        Digest digest;
        blake3_hasher_finalize(&hasher, digest.data(), digest.size());
        return digest;
    }
};

}  // namespace

class Hasher {
public:
    Hasher(std::thread thread, std::shared_ptr<HashSlot> slot, std::shared_ptr<HashGate> gate)
        : thread_(std::move(thread)), slot_(std::move(slot)), gate_(std::move(gate)) {}
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // A hasher nobody joins stops at its next chunk and finishes on its own.
    ~Hasher() {
        if (!thread_.joinable()) return;
        slot_->abandoned = true;
        { std::lock_guard lock(gate_->mutex); }
        gate_->wakeup.notify_all();
        thread_.detach();
    }

    std::variant<Digest, std::error_code> join() {
        if (thread_.joinable()) thread_.join();
        if (auto* digest = std::get_if<Digest>(&slot_->result)) return *digest;
        if (auto* error = std::get_if<std::error_code>(&slot_->result)) return *error;
        return make_failure(HashFailure::panicked);
    }

private:
    std::thread thread_;
    std::shared_ptr<HashSlot> slot_;
    std::shared_ptr<HashGate> gate_;
};

std::optional<HasherPtr> start_hasher(FilePtr file, std::uint64_t size, std::uint64_t chunk, std::uint64_t count,
                                      std::shared_ptr<HashGate> gate) {
    auto slot = std::make_shared<HashSlot>();
    HashJob job{std::move(file), size, chunk, count, gate, slot};
    std::thread thread;
    try {
        thread = std::thread([job = std::move(job)]() mutable {
            ::pthread_setname_np(::pthread_self(), "zv-blake3");
            try {
                std::visit([&](auto&& value) { job.slot->result = value; }, job.run());
            } catch (...) {
                job.slot->result = make_failure(HashFailure::panicked);
            }
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return std::make_shared<Hasher>(std::move(thread), std::move(slot), std::move(gate));
}

std::string hex_digest(const std::uint8_t (&digest)[32]) { return lower_hex(digest, sizeof digest); }

boost::asio::awaitable<XResult<std::string>> await_hash(Runtime& runtime, HasherPtr hasher) {
    std::variant<Digest, std::error_code> result;
    // Named before the co_await (see base/await.hpp).
    auto join = [hasher] { return hasher->join(); };
    try {
        result = co_await runtime.blocking(std::move(join));
    } catch (const std::exception& e) {
        co_return TransferError::local_io(e.what());
    }
    if (auto* error = std::get_if<std::error_code>(&result)) co_return TransferError::local_io(error->message());
    std::uint8_t bytes[32];
    std::copy(std::get<Digest>(result).begin(), std::get<Digest>(result).end(), bytes);
    co_return hex_digest(bytes);
}

// ----- progress ---------------------------------------------------------------------------------

double RateWindow::add(std::chrono::steady_clock::time_point now, std::uint64_t bytes) {
    using namespace std::chrono_literals;
    samples_.emplace_back(now, bytes);
    // Keep the newest sample that is at least 3 s old as the window's start.
    std::size_t drop = 0;
    while (samples_.size() - drop > 2 && now - samples_[drop + 1].first >= 3s) ++drop;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
    const auto& [start, start_bytes] = samples_.front();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (elapsed < 0.05) return 0.0;
    return static_cast<double>(bytes > start_bytes ? bytes - start_bytes : 0) / elapsed;
}

namespace {

boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point when) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
    co_await timer.async_wait(use_tuple);
}

boost::asio::awaitable<void> progress_ticker(EventSink sink, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                             std::uint64_t total, std::uint64_t resumed,
                                             std::shared_ptr<ProgressTicker::Shared> shared,
                                             std::chrono::milliseconds interval) {
    RateWindow window;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t bytes = std::min(counter->load(), total);
        const double bps = window.add(now, bytes);
        {
            // The check and the hand-over are one step, so stop() cannot fall between them.
            std::lock_guard lock(shared->mutex);
            if (shared->stopped) co_return;
            (*sink)(ProgressNote{false, bytes, total, bps, resumed});
        }
        // Fixed beats, as long as the sink keeps up; a late tick is not followed by a burst.
        next = std::max(next + interval, now);
        if (!co_await race_with_cancel(shared->wake, wait_until(next))) co_return;
    }
}

}  // namespace

ProgressTicker start_progress_ticker(boost::asio::any_io_executor executor, const TransferSettings& settings,
                                     std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t total,
                                     std::uint64_t resumed) {
    if (!settings.event_sink) return {};
    auto shared = std::make_shared<ProgressTicker::Shared>();
    boost::asio::co_spawn(executor,
                          progress_ticker(settings.event_sink, std::move(counter), total, resumed, shared,
                                          settings.timings.ticker_interval),
                          [](std::exception_ptr) {});
    return ProgressTicker(std::move(shared));
}

// ----- done bitmaps -----------------------------------------------------------------------------

std::vector<std::uint8_t> ranges_to_bitmap(std::uint64_t count,
                                           const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(count), 0);
    for (const auto& [first, end] : ranges) {
        const std::uint64_t last = std::min(end, count);
        for (std::uint64_t i = first; i < last; ++i) bitmap[static_cast<std::size_t>(i)] = 1;
    }
    return bitmap;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> bitmap_to_ranges(const std::vector<std::uint8_t>& bitmap) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::size_t i = 0; i < bitmap.size();) {
        if (bitmap[i] != 1) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < bitmap.size() && bitmap[i] == 1) ++i;
        ranges.emplace_back(start, i);
    }
    return ranges;
}

}  // namespace vidovo::xfer
