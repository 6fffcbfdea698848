#pragma once

#include <sys/resource.h>

namespace memory_test {

// The most memory this process has held at once, in KiB.
inline long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// AddressSanitizer holds freed blocks back (up to 256 MiB) before it reuses them, so under it a
// peak counts what was freed as well as what was held at once; ThreadSanitizer keeps shadow memory
// beside every byte touched, so under it a peak counts several times what was held. Bounds on a
// peak are checked in the plain build only; the sanitizer builds still run the rest of such a test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool peaks_count_only_held_memory = false;
#else
inline constexpr bool peaks_count_only_held_memory = true;
#endif

}  // namespace memory_test
