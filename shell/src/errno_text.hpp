// The text of a failed system call: what was being done, then the system's words for errno.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace shell::impl {

inline std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace shell::impl
