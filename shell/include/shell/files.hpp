// Reading small files that lie in the user's folders (settings, desktop entries, the window
// state): the one reader of the shell and of the application built on it. Anyone who can write
// there can put a FIFO, a device or a huge file under the expected name; none of them may hold the
// reader for ever or fill its memory.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace shell {

// What a settings file may hold at most: far more than any we read, far less than would hurt.
inline constexpr std::size_t settings_file_limit = 1024 * 1024;

enum class Links { follow, refuse };

// Why a file was not read.
struct FileFault {
    enum class Kind { missing, link, not_regular, too_large, failed };
    Kind kind = Kind::failed;
    int error = 0;          // the system's error number, for `failed`
    std::size_t limit = 0;  // for `too_large`
    // For people, after "cannot read <path>: ": "it is not a regular file", "it is larger than
    // 1 MiB", the system's text...
    std::string why() const;
    bool operator==(const FileFault&) const = default;
};

// The whole of the regular file at `path`, of at most `limit` bytes. It is opened without blocking
// and without keeping the descriptor past an exec; with `Links::refuse` a symbolic link in its
// place (its last component) is not followed. Whatever is not a regular file once open is refused
// before a byte is read. Blocks only on the disk: call it off the GTK thread where it matters.
std::variant<std::string, FileFault> read_small_file(const std::string& path, std::size_t limit, Links links);

// The rest of what the open descriptor `fd` holds, of at most `limit` bytes; the descriptor stays
// open. For files opened by rules of their own (relative to a folder, say).
std::variant<std::string, FileFault> read_to_limit(int fd, std::size_t limit);

}  // namespace shell
