#include "shell/detail/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "errno_text.hpp"

namespace shell::detail {

namespace {

constexpr std::string_view launch_magic{"ZVLAUNCH1\0", 10};

// The first instance's answer to a handover: one byte. "1" is what every version has answered on
// taking a launch; the others say why it was not taken.
enum class Answer : char {
    taken = '1',
    busy = 'B',          // too many handovers at once: try again
    out_of_time = 'T',   // the whole handover took longer than its limit: try again
    too_large = 'L',     // longer than max_launch_bytes: refused for good
    not_a_launch = 'X',  // not the handover's wire form: refused for good
};

// How long a second launch waits for the answer once it has sent everything: longer than the
// first's own limit, so that the first always decides, and a launch it took is never sent twice.
constexpr auto answer_margin = std::chrono::seconds(2);
// How long the first instance stops accepting when it cannot (out of descriptors or memory).
constexpr auto rest_when_out = std::chrono::milliseconds(100);
// Pause between two tries of a second launch.
constexpr auto retry_pause = std::chrono::milliseconds(20);

using impl::errno_text;
using Clock = std::chrono::steady_clock;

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

void set_timeouts(int fd, std::chrono::milliseconds limit) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(limit, std::chrono::milliseconds(1)));
    timeval tv{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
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

std::optional<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// The answer goes without waiting: the socket is non-blocking, and a peer that reads nothing
// loses only its own answer.
void send_answer(int fd, Answer answer) {
    char byte = static_cast<char>(answer);
    if (send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) { /* the peer has gone */
    }
}

class Server final : public InstanceServer {
public:
    Server(UniqueFd lock, UniqueFd listener, UniqueFd wake, std::string path, ino_t inode,
           std::function<void(Launch)> on_launch, const InstanceLimits& limits)
        : lock_(std::move(lock)),
          listener_(std::move(listener)),
          wake_(std::move(wake)),
          path_(std::move(path)),
          inode_(inode),
          on_launch_(std::move(on_launch)),
          limits_(limits) {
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
    // One second launch being heard.
    struct Exchange {
        UniqueFd conn;
        Clock::time_point deadline;
        std::string bytes;
        bool over = false;
    };

    // Every handover is read a piece at a time as its bytes come, beside the others, so one that
    // trickles or stalls holds up nothing but itself, and only until its deadline.
    void serve() {
        std::vector<Exchange> exchanges;
        std::vector<pollfd> fds;
        for (;;) {
            auto now = Clock::now();
            for (auto& e : exchanges)
                if (e.deadline <= now) finish(e, Answer::out_of_time);
            std::erase_if(exchanges, [](const Exchange& e) { return e.over; });

            // Out of descriptors the listener stays readable: it rests a moment instead of spinning.
            bool listening = now >= resting_until_;
            fds.assign({{wake_.get(), POLLIN, 0}, {listening ? listener_.get() : -1, POLLIN, 0}});
            for (const auto& e : exchanges) fds.push_back({e.conn.get(), POLLIN, 0});
            int timeout = -1;
            std::optional<Clock::time_point> next;
            if (!listening) next = resting_until_;
            for (const auto& e : exchanges)
                if (!next || e.deadline < *next) next = e.deadline;
            if (next) {
                // Rounded up, so that the loop does not wake just before a deadline and spin.
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(std::max(*next - now, Clock::duration::zero()))
                        .count());
            }
            if (poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            for (std::size_t i = 0; i < exchanges.size(); ++i)
                if (fds[i + 2].revents) read_some(exchanges[i]);
            if (fds[1].revents & POLLIN) accept_all(exchanges);
        }
    }

    void accept_all(std::vector<Exchange>& exchanges) {
        for (;;) {
            UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!conn) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) resting_until_ = Clock::now() + rest_when_out;
                return;
            }
            if (!peer_is_this_user(conn.get())) continue;
            if (exchanges.size() >= limits_.exchanges) {
                send_answer(conn.get(), Answer::busy);
                continue;
            }
            exchanges.push_back({std::move(conn), Clock::now() + limits_.exchange, {}, false});
        }
    }

    void read_some(Exchange& e) {
        char buf[65536];
        ssize_t n = recv(e.conn.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) e.over = true;
            return;
        }
        if (n > 0) {
            // Refused as soon as it is known to be too long: nothing more of it is read or kept.
            if (e.bytes.size() + static_cast<std::size_t>(n) > max_launch_bytes) return finish(e, Answer::too_large);
            e.bytes.append(buf, static_cast<std::size_t>(n));
            return;
        }
        auto launch = decode_launch(e.bytes);
        if (!launch) return finish(e, Answer::not_a_launch);
        // Answered before it is handed on, so the second launch can end without waiting for us.
        finish(e, Answer::taken);
        on_launch_(std::move(*launch));
    }

    static void finish(Exchange& e, Answer answer) {
        send_answer(e.conn.get(), answer);
        e.conn.reset();
        e.bytes = {};
        e.over = true;
    }

    UniqueFd lock_, listener_, wake_;
    std::string path_;
    ino_t inode_;
    std::function<void(Launch)> on_launch_;
    InstanceLimits limits_;
    Clock::time_point resting_until_{};
    std::thread thread_;
};

Claim claim_failed(std::string error) { return Claim{Claim::Outcome::failed, nullptr, std::move(error)}; }
Claim not_taken(std::string error) { return Claim{Claim::Outcome::not_taken, nullptr, std::move(error)}; }

Claim become_first(UniqueFd lock, const std::string& path, std::function<void(Launch)> on_launch,
                   const InstanceLimits& limits) {
    auto addr = socket_address(path);
    if (!addr) return claim_failed("socket path too long: " + path);
    // We hold the lock, so whatever socket is there was left by an instance that has ended.
    unlink(path.c_str());
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return claim_failed(errno_text("socket"));
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return claim_failed(errno_text("cannot bind " + path));
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return claim_failed(errno_text("cannot inspect " + path));
    if (listen(listener.get(), 16) != 0) return claim_failed(errno_text("listen"));
    UniqueFd wake(eventfd(0, EFD_CLOEXEC));
    if (!wake) return claim_failed(errno_text("eventfd"));
    return Claim{Claim::Outcome::first,
                 std::make_unique<Server>(std::move(lock), std::move(listener), std::move(wake), path, st.st_ino,
                                          std::move(on_launch), limits),
                 {}};
}

// One try at handing the launch on.
struct Try {
    enum class Result { taken, again, refused } result;
    std::string why;  // for again and refused
};

Try hand_on(const sockaddr_un& addr, const std::string& wire, const InstanceLimits& limits) {
    using R = Try::Result;
    UniqueFd conn(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn) return {R::refused, errno_text("socket")};
    // Also bounds the connect, which waits while the holder's backlog is full.
    set_timeouts(conn.get(), limits.exchange + answer_margin);
    if (connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // The holder may be between taking the lock and listening, or ending.
        bool transient = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;
        return {transient ? R::again : R::refused, errno_text("cannot reach the running instance")};
    }
    if (!peer_is_this_user(conn.get())) return {R::refused, "the running instance belongs to another user"};
    // A first instance that refuses the launch early stops reading it: the send then fails, and its
    // answer still waits to be read.
    if (send_all(conn.get(), wire)) shutdown(conn.get(), SHUT_WR);
    char answer = 0;
    ssize_t n;
    do n = recv(conn.get(), &answer, 1, 0);
    while (n < 0 && errno == EINTR);
    // Without an answer the launch may or may not have been taken: trying again could deliver it twice.
    if (n != 1) return {R::refused, "the running instance did not answer"};
    switch (static_cast<Answer>(answer)) {
        case Answer::taken:
            return {R::taken, {}};
        case Answer::busy:
            return {R::again, "the running instance is busy with other launches"};
        case Answer::out_of_time:
            return {R::again, "the running instance ran out of time reading the launch"};
        case Answer::too_large:
            return {R::refused, "the running instance refused the launch: its arguments are longer than " +
                                    std::to_string(max_launch_bytes / (1 << 20)) + " MiB"};
        case Answer::not_a_launch:
            return {R::refused, "the running instance could not read the launch"};
    }
    return {R::refused, "the running instance gave an unknown answer"};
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

Claim claim_instance(const std::string& folder, const Launch& launch, std::function<void(Launch)> on_launch,
                     const InstanceLimits& limits) {
    std::string lock_path = folder + "/instance.lock", socket_path = folder + "/instance.sock";
    auto addr = socket_address(socket_path);
    if (!addr) return claim_failed("socket path too long: " + socket_path);
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return claim_failed(errno_text("cannot open " + lock_path));
    const std::string wire = encode_launch(launch);
    const auto deadline = Clock::now() + limits.patience;
    // While another process holds the lock this one never runs on its own: it hands the launch
    // on, or ends saying why. The lock lives as long as the first instance: the kernel drops it when
    // that process ends, however it ends, so a leftover socket never blocks a new first instance.
    for (;;) {
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            return become_first(std::move(lock), socket_path, std::move(on_launch), limits);
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return claim_failed(errno_text("cannot lock " + lock_path));
        auto attempt = hand_on(*addr, wire, limits);
        if (attempt.result == Try::Result::taken) return Claim{Claim::Outcome::handed_on, nullptr, {}};
        if (attempt.result == Try::Result::refused) return not_taken(std::move(attempt.why));
        if (Clock::now() >= deadline)
            return not_taken("tried for " +
                             std::to_string(std::chrono::ceil<std::chrono::seconds>(limits.patience).count()) +
                             " s: " + attempt.why);
        std::this_thread::sleep_for(retry_pause);
    }
}

}  // namespace shell::detail
