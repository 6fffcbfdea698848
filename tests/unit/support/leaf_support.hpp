// Test helpers for the local routines: a temporary folder and scoped environment changes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace leaf_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vidovo-leaf-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

    // Writes `text` to `relative` (creating its folders) with the given mode; answers the path.
    fs::path write(const fs::path& relative, const std::string& text, fs::perms mode = fs::perms(0644)) const {
        const fs::path file = path_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        fs::permissions(file, mode);
        return file;
    }
    fs::path mkdir(const fs::path& relative) const {
        fs::create_directories(path_ / relative);
        return path_ / relative;
    }

private:
    fs::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores the old value at the end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The source tree: VIDOVO_SOURCE_DIR (CTest sets it), else the folder three above this header's.
inline fs::path source_dir() {
    if (const char* root = ::getenv("VIDOVO_SOURCE_DIR")) return root;
    return fs::absolute(fs::path(__FILE__)).parent_path().parent_path().parent_path().parent_path();
}

// The stand-ins of the outside programs, and the stand-in `zv` tool among them.
inline fs::path standins_dir() { return source_dir() / "tests/standins"; }
inline fs::path standin_zv() { return standins_dir() / "zv"; }

// The pid the stand-in `zv` logged (ZV_STANDIN_LOG) for its last run; -1 before any.
inline pid_t last_logged_pid(const fs::path& log) {
    const auto text = read_file(log);
    const auto at = text.rfind("pid ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text.substr(at + 4)));
}

// How long a test waits for what a program it started will do (its first line, an entry in its
// log, its end) or for what comes of it. Beside a load of 45 a shell or Python stand-in took
// seconds to start; such a wait ends as soon as what it waits for has come, so its limit is there
// only to catch a hang.
inline constexpr std::chrono::milliseconds hang_limit = std::chrono::seconds(60);

// Runs `attempt` with the time limit of a program it starts: `first`, then ten times that, up to
// hang_limit, until `attempt` answers that the program had started (it logged or printed what it
// does first) before that limit ended it. Answers the limit of that attempt, or nothing when even
// the longest did not let it start. What a test of a limit asserts about the program proves
// nothing when a loaded machine had not yet started it as the limit passed.
template <class Attempt>
std::optional<std::chrono::milliseconds> limit_once_started(std::chrono::milliseconds first, Attempt&& attempt) {
    for (auto limit = first;; limit = std::min(limit * 10, hang_limit)) {
        if (attempt(limit)) return limit;
        if (limit >= hang_limit) return std::nullopt;
    }
}

// Waits until `done` holds, asking every 10 ms, for at most `limit`; whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = hang_limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// True when no process of this pid exists any more, not even as a zombie waiting to be reaped.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A process for the length of a test, killed and reaped at the end (or by end()).
class TestProcess {
public:
    // `program` started with "30" (made for sleep and copies of it). posix_spawn answers once the
    // new program runs, so the process is that program from the start.
    explicit TestProcess(const fs::path& program) {
        const std::string path = program.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    // A copy of this test program that only waits.
    static TestProcess this_program() {
        TestProcess copy;
        copy.pid_ = ::fork();
        if (copy.pid_ == 0)
            for (;;) ::pause();
        return copy;
    }
    TestProcess(TestProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    TestProcess& operator=(TestProcess&&) = delete;
    ~TestProcess() { end(); }

    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    TestProcess() = default;
    pid_t pid_ = -1;
};

}  // namespace leaf_test
