#include "base/process_ref.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <sys/syscall.h>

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

}  // namespace vidovo
