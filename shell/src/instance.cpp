#include "shell/detail/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "errno_text.hpp"

namespace shell::detail {

namespace {

constexpr std::string_view launch_magic{"ZVLAUNCH1\0", 10};
// How long one side waits for the other once connected.
constexpr int io_timeout_ms = 3000;
// How long a second launch keeps trying while the first is between taking the lock and listening.
constexpr auto connect_patience = std::chrono::seconds(2);

using impl::errno_text;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

void set_timeouts(int fd) {
    timeval tv{io_timeout_ms / 1000, (io_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer ends its side; nullopt on error, time-out or more than `limit` bytes.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        if (data.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

class Server final : public InstanceServer {
public:
    Server(UniqueFd lock, UniqueFd listener, UniqueFd wake, std::string path, ino_t inode,
           std::function<void(Launch)> on_launch)
        : lock_(std::move(lock)),
          listener_(std::move(listener)),
          wake_(std::move(wake)),
          path_(std::move(path)),
          inode_(inode),
          on_launch_(std::move(on_launch)) {
        thread_ = std::thread([this] { serve(); });
    }

    ~Server() override {
        std::uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) < 0) { /* the thread also ends when the fd closes */
        }
        thread_.join();
        // Remove the socket only while it is still ours: a later first instance may own the path.
        struct stat st {};
        if (lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) answer(UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        }
    }

    void answer(UniqueFd conn) {
        if (!conn || !peer_is_this_user(conn.get())) return;
        set_timeouts(conn.get());
        auto bytes = read_to_end(conn.get(), max_launch_bytes);
        if (!bytes) return;
        auto launch = decode_launch(*bytes);
        if (!launch) return;
        // Acknowledge before handing it on, so the second launch can end without waiting for us.
        send_all(conn.get(), "1");
        conn.reset();
        on_launch_(std::move(*launch));
    }

    UniqueFd lock_, listener_, wake_;
    std::string path_;
    ino_t inode_;
    std::function<void(Launch)> on_launch_;
    std::thread thread_;
};

Claim failed(std::string error) { return Claim{Claim::Outcome::failed, nullptr, std::move(error)}; }

Claim become_first(UniqueFd lock, const std::string& path, std::function<void(Launch)> on_launch) {
    auto addr = socket_address(path);
    if (!addr) return failed("socket path too long: " + path);
    // We hold the lock, so whatever socket is there was left by an instance that has ended.
    unlink(path.c_str());
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return failed(errno_text("socket"));
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return failed(errno_text("cannot bind " + path));
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return failed(errno_text("cannot inspect " + path));
    if (listen(listener.get(), 16) != 0) return failed(errno_text("listen"));
    UniqueFd wake(eventfd(0, EFD_CLOEXEC));
    if (!wake) return failed(errno_text("eventfd"));
    return Claim{Claim::Outcome::first,
                 std::make_unique<Server>(std::move(lock), std::move(listener), std::move(wake), path, st.st_ino,
                                          std::move(on_launch)),
                 {}};
}

Claim hand_on(const std::string& path, const Launch& launch) {
    auto addr = socket_address(path);
    if (!addr) return failed("socket path too long: " + path);
    auto deadline = std::chrono::steady_clock::now() + connect_patience;
    UniqueFd conn;
    for (;;) {
        conn = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!conn) return failed(errno_text("socket"));
        if (connect(conn.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
        // The holder may be between taking the lock and listening; give it a moment.
        bool transient = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;
        if (!transient || std::chrono::steady_clock::now() >= deadline)
            return failed(errno_text("cannot reach the running instance"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!peer_is_this_user(conn.get())) return failed("the running instance belongs to another user");
    set_timeouts(conn.get());
    if (!send_all(conn.get(), encode_launch(launch)) || shutdown(conn.get(), SHUT_WR) != 0)
        return failed(errno_text("cannot hand the launch on"));
    char ack = 0;
    ssize_t n;
    do n = recv(conn.get(), &ack, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n != 1) return failed("the running instance did not take the launch");
    return Claim{Claim::Outcome::handed_on, nullptr, {}};
}

}  // namespace

std::string encode_launch(const Launch& launch) {
    std::string out(launch_magic);
    out += launch.cwd;
    out += '\0';
    for (const auto& arg : launch.args) {
        out += arg;
        out += '\0';
    }
    return out;
}

std::optional<Launch> decode_launch(const std::string& bytes) {
    if (bytes.size() > max_launch_bytes || bytes.compare(0, launch_magic.size(), launch_magic) != 0)
        return std::nullopt;
    std::string_view rest(bytes);
    rest.remove_prefix(launch_magic.size());
    if (rest.empty() || rest.back() != '\0') return std::nullopt;
    Launch launch;
    bool first = true;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string field(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (first)
            launch.cwd = std::move(field);
        else
            launch.args.push_back(std::move(field));
        first = false;
    }
    return launch;
}

std::optional<std::string> make_private_folder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_text("cannot create " + folder);
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return errno_text("cannot inspect " + folder);
    if (S_ISLNK(st.st_mode)) return folder + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid != getuid()) return folder + " belongs to another user";
    if (st.st_mode & 077) return folder + " is open to other users";
    return std::nullopt;
}

std::string instance_folder(const std::string& app_id) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::string(runtime) + "/" + app_id;
    return "/tmp/" + app_id + "-" + std::to_string(getuid());
}

Claim claim_instance(const std::string& folder, const Launch& launch, std::function<void(Launch)> on_launch) {
    std::string lock_path = folder + "/instance.lock", socket_path = folder + "/instance.sock";
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return failed(errno_text("cannot open " + lock_path));
    // The lock lives as long as the first instance: the kernel drops it when that process ends,
    // however it ends, so a leftover socket never blocks a new first instance.
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return failed(errno_text("cannot lock " + lock_path));
        return hand_on(socket_path, launch);
    }
    return become_first(std::move(lock), socket_path, std::move(on_launch));
}

}  // namespace shell::detail
