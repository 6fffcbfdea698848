// The process entry: prepare the process the way a runtime start-up would, then hand over.
#include <fcntl.h>
#include <malloc.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/prctl.h>

#include "app/run.hpp"
#include "shell/shell.hpp"

namespace {

// A child started with a closed standard descriptor would otherwise hand that number to the
// first file we open, and our output would land in it.
void reopen_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A join code handed to us in the environment is a secret nothing here reads, and every program
    // we start, through our launcher or not (WebKit's own processes, what GIO opens), would inherit
    // it: gone before any thread or child exists.
    ::unsetenv("ZV_JOIN_CODE");
    reopen_standard_descriptors();
    // The process holds many descriptors at once: a connection per running request and per open
    // terminal, WebKit's shared memory for each large message to the page. Raised before any thread
    // starts and before the ceiling of requests is worked out from it (net/turns.hpp); the programs
    // it starts get the session's limit back.
    shell::raise_descriptor_limit();
    std::signal(SIGPIPE, SIG_IGN);
    // Random numbers (pairing PINs and attempt ids, stream folder names) are drawn on worker
    // threads: the library is made ready here, before any of them exists.
    if (sodium_init() < 0) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    // Transfer chunks are megabytes each and freed on many threads: a few allocator arenas keep the
    // freed ones from piling up one arena per thread.
    ::mallopt(M_ARENA_MAX, 2);
    // A terminal's output crosses to the page in messages of about a megabyte, each copied a few
    // times on its way. Left to itself, glibc sizes its thresholds from the largest block freed so
    // far (here about 2 MiB, so it keeps about 4 MiB free) and gives the rest back to the system
    // after every message; the next message then faults every page in afresh, and those faults
    // were most of the event loop's time during a flood. Blocks up to 16 MiB (the largest frames
    // and answers we read) come from the arenas, and up to 32 MiB freed at an arena's top stay for
    // the next message: what each arena keeps is bounded by these figures (two arenas, so twice them
    // in all), not by the session's length.
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
    prctl(PR_SET_NAME, "main", 0, 0, 0);
    vidovo::run_app(argc, argv);
}
