// Counting this process's open descriptors, and lowering its limit on them, or the ceiling of
// exchanges that follows from it, for the length of a test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "net/turns.hpp"

namespace descriptor_test {

// What each descriptor this process has open points at, by number ("pipe:[inode]",
// "socket:[inode]", a path; empty when it could not be read).
inline std::map<int, std::string> descriptor_targets() {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        out[std::stoi(entry.path().filename().string())] =
            std::filesystem::read_symlink(entry.path(), link_ec).string();
    }
    return out;
}

// The same, a line per descriptor, for a failed assertion's message.
inline std::string descriptor_listing() {
    std::string out;
    for (const auto& [fd, target] : descriptor_targets()) out += std::to_string(fd) + " " + target + "\n";
    return out;
}

// How many descriptors this process has open, and how many of them are sockets.
struct OpenDescriptors {
    std::size_t all = 0;
    std::size_t sockets = 0;
};
inline OpenDescriptors open_descriptors() {
    OpenDescriptors out;
    for (const auto& [fd, target] : descriptor_targets()) {
        ++out.all;
        if (target.starts_with("socket:")) ++out.sockets;
    }
    return out;
}

// The sanitizers' runtime opens a pipe to learn whether memory can be read before it checks an
// object's type (UBSan's vptr check); with no descriptor free it reports a sound object as broken.
// So the parts of tests that leave no descriptor at all run in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizers_need_descriptors = true;
#else
inline constexpr bool sanitizers_need_descriptors = false;
#endif

// The number the next descriptor opened would get. A limit of this number leaves none to open; a
// limit of this number plus n leaves at most n (with the holes above it in use or not).
inline rlim_t lowest_free_descriptor() {
    const int fd = ::dup(0);
    if (fd < 0) throw std::runtime_error("dup failed");
    ::close(fd);
    return static_cast<rlim_t>(fd);
}

// Sets the soft limit on open descriptors to `limit` and puts the old one back at the end.
class ScopedFileLimit {
public:
    explicit ScopedFileLimit(rlim_t limit) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~ScopedFileLimit() { restore(); }
    void restore() {
        if (!restored_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        restored_ = true;
    }
    ScopedFileLimit(const ScopedFileLimit&) = delete;
    ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

private:
    rlimit saved_{};
    bool restored_ = false;
};

// Sets the process's ceiling of exchanges (net/turns.hpp) for one test.
struct ScopedCeiling {
    explicit ScopedCeiling(std::size_t ceiling) { vidovo::http::set_exchange_ceiling(ceiling); }
    ~ScopedCeiling() { vidovo::http::set_exchange_ceiling(0); }
    ScopedCeiling(const ScopedCeiling&) = delete;
    ScopedCeiling& operator=(const ScopedCeiling&) = delete;
};

// Whether `fd` is an open socket, asked of the kernel directly: the counting thread looks at
// descriptors that other threads open and close meanwhile, which the kernel answers safely, but
// ThreadSanitizer takes a libc `fstat` beside a `close` of the same number for a race.
inline bool is_socket(int fd) {
    struct statx st {};
    return ::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) == 0 && S_ISSOCK(st.stx_mode);
}

// How many of the descriptors numbered below `below` are sockets. It opens none of its own, so it
// can count while the process has none to spare.
inline std::size_t sockets_below(int below) {
    std::size_t n = 0;
    for (int fd = 0; fd < below; ++fd)
        if (is_socket(fd)) ++n;
    return n;
}

// The most sockets (among the descriptors numbered below `below`) this process had open at once while
// it lived, counted every millisecond from a thread of its own: what this process held, where a peer's
// count of its connections lags behind the closes it has yet to notice.
class SocketPeak {
public:
    explicit SocketPeak(int below)
        : below_(below), thread_([this] {
              while (!done_.load()) {
                  peak_ = std::max(peak_.load(), sockets_below(below_));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~SocketPeak() { stop(); }
    std::size_t stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }
    SocketPeak(const SocketPeak&) = delete;
    SocketPeak& operator=(const SocketPeak&) = delete;

private:
    const int below_;
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> peak_{0};
    std::thread thread_;
};

}  // namespace descriptor_test
