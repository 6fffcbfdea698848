// The process's limit on open descriptors: raised for itself, the session's for what it starts.
#include <sys/resource.h>

#include "shell/shell.hpp"

namespace shell {

namespace {

// Written once, before any thread exists (raise_descriptor_limit), and only read after.
std::optional<DescriptorLimit> session_limit;

}  // namespace

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    const DescriptorLimit session{limit.rlim_cur, limit.rlim_max};
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) session_limit = session;
}

std::optional<DescriptorLimit> started_programs_descriptor_limit() noexcept { return session_limit; }

}  // namespace shell
