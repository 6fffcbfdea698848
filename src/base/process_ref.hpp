// A handle on one particular process for signalling it from any thread. It holds a pidfd, so a
// signal reaches that process or nobody: once the process has been reaped its number may be handed
// to a stranger, and a bare kill() on a remembered number could then hit someone else.
#pragma once

#include <memory>

namespace vidovo {

class ProcessRef {
public:
    // An empty handle: signals go nowhere.
    ProcessRef() = default;
    // Takes ownership of `pidfd` (closed when the last copy goes).
    static ProcessRef adopt(int pidfd);

    // Sends `sig`; false when the handle is empty or the process is gone. Any thread.
    bool signal(int sig) const;
    explicit operator bool() const { return fd_ != nullptr; }

private:
    struct Fd;
    std::shared_ptr<Fd> fd_;
};

// Whether `pid` may be given to kill(): a positive process number within the system's range. Zero,
// negative numbers and anything past the range would reach a process group or every process.
bool signallable_pid(long long pid);

// Whether process `pid` is running this program (this process included): its executable has this
// process's path, or, where another user's process hides its executable, its command name is this
// process's. A process that has ended, or runs anything else, is not. Reads /proc.
bool runs_this_program(long long pid);

}  // namespace vidovo
