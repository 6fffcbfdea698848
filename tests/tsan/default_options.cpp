// Linked into the test programs of the ThreadSanitizer build: each reads the suppressions beside
// this file however it is started (ctest, a wrapper, by hand). TSAN_OPTIONS set at the start is
// read after these, so it adds options, and its own `suppressions=` replaces the file.
extern "C" const char* __tsan_default_options() { return "suppressions=" VIDOVO_TSAN_SUPPRESSIONS; }
