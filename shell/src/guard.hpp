// Keeps exceptions from crossing a GLib callback or a thread boundary.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace shell::impl {

// Runs `fn`; an exception escaping it is a broken invariant of the program: its message goes to
// standard error and the process aborts, as an uncaught exception would, but without unwinding
// through C frames.
template <class F>
void guarded(const char* where, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", where, e.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "%s: unknown exception\n", where);
        std::abort();
    }
}

}  // namespace shell::impl
