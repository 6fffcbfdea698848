/*
 * Reads a whole file into a string up to a byte limit, and answers either the text or a FileFault
 * saying why there is none. read_small_file opens the path, checks type and size on the open
 * descriptor, then passes it to read_to_limit, which counts again as the bytes arrive. Failed
 * system calls come back as values holding the errno of that moment, and why() turns them into
 * words only when asked.
 */
#include "shell/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace shell {

namespace {

// A larger unit is used only when it divides evenly, so the text is always exact: 1048576 gives "1
// MiB", 2048 gives "2 KiB", 1536 stays "1536 bytes".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = 1024 * 1024, kib = 1024;
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

FileFault read_failure(int error) { return FileFault{FileFault::Kind::failed, error, 0}; }

}  // namespace

std::string FileFault::why() const {
    switch (kind) {
        case Kind::missing:
            return std::strerror(ENOENT);
        case Kind::link:
            return "it is a symbolic link";
        case Kind::not_regular:
            return "it is not a regular file";
        case Kind::too_large:
            return "it is larger than " + size_text(limit);
        case Kind::failed:
            break;
    }
    return std::strerror(error);
}

// The descriptor stays the caller's to close, on success and on failure. Bytes read before a
// failure are dropped.
std::variant<std::string, FileFault> read_to_limit(int fd, std::size_t limit) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_failure(errno);
        }
        // The text never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and
        // 8 bytes held, 2 more are taken and 3 more are a fault.
        if (static_cast<std::size_t>(n) > limit - text.size()) return FileFault{FileFault::Kind::too_large, 0, limit};
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::variant<std::string, FileFault> read_small_file(const std::string& path, std::size_t limit, Links links) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer that never comes.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    int fd;
    do fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return FileFault{FileFault::Kind::missing, ENOENT, 0};
        // ELOOP also reports a chain of links that is too long when links are followed, so it
        // means "a link" only when links are refused.
        if (errno == ELOOP && links == Links::refuse) return FileFault{FileFault::Kind::link, ELOOP, 0};
        return read_failure(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asked of the descriptor, not the path, so the answers describe the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) return read_failure(errno);
    if (!S_ISREG(info.st_mode)) return FileFault{FileFault::Kind::not_regular, 0, 0};
    // The size is known before reading; a file that grows meanwhile is caught by the read itself.
    if (static_cast<std::size_t>(info.st_size) > limit) return FileFault{FileFault::Kind::too_large, 0, limit};
    // A regular file's reads never wait for a writer; blocking reads keep the loop plain.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return read_to_limit(fd, limit);
}

}  // namespace shell
