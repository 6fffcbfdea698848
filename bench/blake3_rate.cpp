// The reference for the hashing thread: the BLAKE3 C library alone, on one core, over a file that
// is already in memory. Prints {"seconds":..,"blake3":".."}; the seconds cover the hashing only.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <blake3.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: blake3-rate FILE\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> data(static_cast<std::size_t>(info.st_size));
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = ::read(fd, data.data() + at, data.size() - at);
        if (n <= 0) {
            std::perror(argv[1]);
            return 1;
        }
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);

    const auto start = std::chrono::steady_clock::now();
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    unsigned char digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    char hex[2 * BLAKE3_OUT_LEN + 1];
    for (std::size_t i = 0; i < sizeof digest; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::printf("{\"seconds\":%.6f,\"blake3\":\"%s\"}\n", seconds, hex);
    return 0;
}
