#include "base/process_ref.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <sys/syscall.h>

#include "base/paths.hpp"

namespace vidovo {

struct ProcessRef::Fd {
    explicit Fd(int owned) : fd(owned) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { ::close(fd); }
    int fd;
};

ProcessRef ProcessRef::adopt(int pidfd) {
    ProcessRef ref;
    if (pidfd >= 0) ref.fd_ = std::make_shared<Fd>(pidfd);
    return ref;
}

bool ProcessRef::signal(int sig) const {
    if (!fd_) return false;
    return ::syscall(SYS_pidfd_send_signal, fd_->fd, sig, nullptr, 0) == 0;
}

bool signallable_pid(long long pid) {
    static const long long limit = [] {
        long long max = 4194304;  // the kernel's ceiling for pid_max
        std::ifstream in("/proc/sys/kernel/pid_max");
        long long read = 0;
        if (in >> read && read > 0) max = read;
        return max;
    }();
    return pid > 0 && pid < limit;
}

namespace {

// The command name of a process (the kernel's first 15 bytes of its program's name).
std::optional<std::string> command_name(const std::string& proc_dir) {
    std::ifstream in(proc_dir + "/comm", std::ios::binary);
    std::string name;
    if (!std::getline(in, name) || name.empty()) return std::nullopt;
    return name;
}

}  // namespace

bool runs_this_program(long long pid) {
    if (!signallable_pid(pid)) return false;
    if (pid == ::getpid()) return true;
    const auto theirs = process_executable(pid);
    if (theirs) {
        const auto ours = executable_path();
        return ours && *ours == *theirs;
    }
    // Another user's process hides its executable; its command name is all there is to go by.
    if (theirs.error() != std::errc::permission_denied && theirs.error() != std::errc::operation_not_permitted)
        return false;
    const auto own = command_name("/proc/self");
    return own && own == command_name("/proc/" + std::to_string(pid));
}

}  // namespace vidovo
