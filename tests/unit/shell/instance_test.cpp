// One instance per user: the handover's wire form, the private folder, claiming and handing on.
#include "shell/detail/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using namespace shell::detail;

// Collects launches that the first instance receives on its server thread.
class Inbox {
public:
    std::function<void(Launch)> sink() {
        return [this](Launch l) {
            std::lock_guard lock(mutex_);
            launches_.push_back(std::move(l));
            changed_.notify_all();
        };
    }
    // Waits (bounded) until `n` launches arrived; answers what is there.
    std::vector<Launch> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return launches_.size() >= n; });
        return launches_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Launch> launches_;
};

class ShellInstance : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/shell-instance-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        folder = root + "/slot";
        ASSERT_EQ(make_private_folder(folder), std::nullopt);
    }
    void TearDown() override { fs::remove_all(root); }

    std::string root, folder;
};

// A client of the slot's socket that sends a launch one byte at a time, a byte every `period`,
// until the other end stops reading or it is destroyed.
class Trickler {
public:
    Trickler(const std::string& folder, std::chrono::milliseconds period) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/instance.sock", folder.c_str());
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        std::string launch = encode_launch({{"/p", "zvremote://computers/slow"}, "/"});
        thread_ = std::jthread([this, launch, period](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            for (char byte : launch) {
                if (send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return;
                std::unique_lock lock(mutex);
                never.wait_for(lock, stop, period, [] { return false; });
                if (stop.stop_requested()) return;
            }
        });
    }
    ~Trickler() {
        thread_.request_stop();
        thread_.join();
        close(fd_);
    }
    bool connected() const { return connected_; }
    // Whether anything (an answer, or the end) has come back yet.
    bool heard_back() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // The answer byte, once it comes; nullopt when the connection ends without one or nothing comes
    // within a limit that only a hang reaches.
    std::optional<char> answer() const {
        timeval tv{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte = 0;
        if (recv(fd_, &byte, 1, 0) != 1) return std::nullopt;
        return byte;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::jthread thread_;
};

TEST(ShellInstanceWire, LaunchRoundTripsExactly) {
    const Launch launches[] = {
        {{"/usr/bin/ri-vidovo"}, "/home/u"},
        {{"/p", "zvremote://computers/Mac%20mini", "a b\nc", "", "\xff\xfe not utf-8"}, "/with space"},
        {{}, ""},
    };
    for (const auto& l : launches) EXPECT_EQ(decode_launch(encode_launch(l)), l);
}

TEST(ShellInstanceWire, RefusesWhatIsNotAHandover) {
    std::string good = encode_launch({{"/p", "x"}, "/"});
    for (const std::string& bad : {std::string(), std::string("hello"), good.substr(0, good.size() - 1),
                                   good.substr(0, 10), "X" + good.substr(1), std::string(max_launch_bytes + 1, '\0')})
        EXPECT_EQ(decode_launch(bad), std::nullopt);
}

TEST_F(ShellInstance, PrivateFolderIsMadeOrRefused) {
    std::string fresh = root + "/fresh";
    ASSERT_EQ(make_private_folder(fresh), std::nullopt);
    struct stat st {};
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(make_private_folder(fresh), std::nullopt);  // again: still fine

    std::string open_folder = root + "/open";
    fs::create_directory(open_folder);
    chmod(open_folder.c_str(), 0755);
    EXPECT_NE(make_private_folder(open_folder), std::nullopt);

    std::string link = root + "/link";
    fs::create_directory_symlink(fresh, link);
    EXPECT_NE(make_private_folder(link), std::nullopt);

    std::string file = root + "/file";
    std::ofstream(file) << "x";
    EXPECT_NE(make_private_folder(file), std::nullopt);

    std::string foreign = root + "/foreign";
    fs::create_directory(foreign);
    chmod(foreign.c_str(), 0700);
    if (getuid() == 0) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        auto error = make_private_folder(foreign);
        ASSERT_NE(error, std::nullopt);
        EXPECT_NE(error->find("another user"), std::string::npos);
    }
}

TEST_F(ShellInstance, SecondClaimHandsItsLaunchToTheFirst) {
    Inbox inbox;
    auto first = claim_instance(folder, {{"/p"}, "/"}, inbox.sink());
    ASSERT_EQ(first.outcome, Claim::Outcome::first) << first.error;

    Launch second{{"/p", "zvremote://computers", "--x"}, "/somewhere"};
    auto handed = claim_instance(folder, second, [](Launch) { ADD_FAILURE() << "a second instance got a launch"; });
    EXPECT_EQ(handed.outcome, Claim::Outcome::handed_on) << handed.error;
    EXPECT_EQ(handed.server, nullptr);
    Launch third{{"/p"}, "/"};
    EXPECT_EQ(claim_instance(folder, third, {}).outcome, Claim::Outcome::handed_on);

    auto got = inbox.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], second);
    EXPECT_EQ(got[1], third);

    // Once the first is gone the slot is free again.
    first.server.reset();
    auto next = claim_instance(folder, {{"/p"}, "/"}, [](Launch) {});
    EXPECT_EQ(next.outcome, Claim::Outcome::first) << next.error;
}

TEST_F(ShellInstance, ClaimWorksAcrossProcesses) {
    Inbox inbox;
    auto first = claim_instance(folder, {{"/p"}, "/"}, inbox.sink());
    ASSERT_EQ(first.outcome, Claim::Outcome::first);
    pid_t child = fork();
    if (child == 0) {
        auto claim = claim_instance(folder, {{"/child", "arg"}, "/c"}, [](Launch) {});
        _exit(claim.outcome == Claim::Outcome::handed_on ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Launch{{"/child", "arg"}, "/c"}));
}

TEST_F(ShellInstance, LeftoverSocketOfAnEndedInstanceIsReplaced) {
    // A socket file that nobody listens on, as a crashed first instance leaves it.
    std::string path = folder + "/instance.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);

    Inbox inbox;
    auto claim = claim_instance(folder, {{"/p"}, "/"}, inbox.sink());
    ASSERT_EQ(claim.outcome, Claim::Outcome::first) << claim.error;
    EXPECT_EQ(claim_instance(folder, {{"/p", "later"}, "/"}, {}).outcome, Claim::Outcome::handed_on);
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST_F(ShellInstance, AnotherUserCannotHandOverALaunch) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Inbox inbox;
    auto first = claim_instance(folder, {{"/p"}, "/"}, inbox.sink());
    ASSERT_EQ(first.outcome, Claim::Outcome::first);
    // Open the way on purpose, so that only the peer check stands between the other user and us.
    chmod(root.c_str(), 0711);
    chmod(folder.c_str(), 0711);
    chmod((folder + "/instance.sock").c_str(), 0777);

    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/instance.sock", folder.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
        std::string message = encode_launch({{"/evil", "zvremote://computers/x"}, "/"});
        if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) _exit(0);  // refused early is fine
        shutdown(fd, SHUT_WR);
        char ack = 0;
        _exit(recv(fd, &ack, 1, 0) == 1 ? 1 : 0);  // an acknowledgement would mean it was taken
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The server is still there for its own user, and the other user's launch never arrived.
    EXPECT_EQ(claim_instance(folder, {{"/p", "mine"}, "/"}, {}).outcome, Claim::Outcome::handed_on);
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args.back(), "mine");
}

TEST_F(ShellInstance, OversizedHandoverIsRefusedWithAnAnswer) {
    Inbox inbox;
    auto first = claim_instance(folder, {{"/p"}, "/"}, inbox.sink());
    ASSERT_EQ(first.outcome, Claim::Outcome::first);
    Launch huge{{"/p", std::string(max_launch_bytes, 'a')}, "/"};
    auto claim = claim_instance(folder, huge, {});
    // Refused for good: neither run on its own nor tried again.
    EXPECT_EQ(claim.outcome, Claim::Outcome::not_taken);
    EXPECT_NE(claim.error.find("longer than 1 MiB"), std::string::npos) << claim.error;
    EXPECT_EQ(claim_instance(folder, {{"/p", "small"}, "/"}, {}).outcome, Claim::Outcome::handed_on);
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args.back(), "small");
}

TEST_F(ShellInstance, ATricklingClientHoldsUpNoOtherLaunch) {
    Inbox inbox;
    auto first = claim_instance(folder, {{"/p"}, "/"}, inbox.sink());
    ASSERT_EQ(first.outcome, Claim::Outcome::first);
    Trickler slow(folder, std::chrono::milliseconds(200));
    ASSERT_TRUE(slow.connected());

    Launch link{{"/p", "zvremote://computers/x"}, "/"};
    auto claim = claim_instance(folder, link, {});
    EXPECT_EQ(claim.outcome, Claim::Outcome::handed_on) << claim.error;
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], link);
    // Served beside it, not after it: the slow one is still being heard.
    EXPECT_FALSE(slow.heard_back());
}

TEST_F(ShellInstance, AHandoverGetsAWholeTimeLimitAndSlotsAreBounded) {
    Inbox inbox;
    const InstanceLimits limits{.exchange = std::chrono::milliseconds(300), .exchanges = 1};
    auto first = claim_instance(folder, {{"/p"}, "/"}, inbox.sink(), limits);
    ASSERT_EQ(first.outcome, Claim::Outcome::first);
    Trickler slow(folder, std::chrono::milliseconds(50));
    ASSERT_TRUE(slow.connected());
    // Each byte comes well within any one read's patience; the whole still ends at the limit,
    // answered, and nothing of it reaches the first.
    auto answer = slow.answer();
    ASSERT_TRUE(answer.has_value()) << "the slow handover was never answered";
    EXPECT_NE(*answer, '1');

    // The one slot is held by another slow client: the launch is told so and tries again until it
    // is free.
    Trickler holder(folder, std::chrono::milliseconds(50));
    ASSERT_TRUE(holder.connected());
    Launch link{{"/p", "zvremote://computers/y"}, "/"};
    auto claim = claim_instance(folder, link, {}, limits);
    EXPECT_EQ(claim.outcome, Claim::Outcome::handed_on) << claim.error;
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], link);
}

TEST_F(ShellInstance, WhileAnotherProcessHoldsTheLockNoSecondInstanceStarts) {
    // A holder that never listens, as one stopped or hung before it could.
    int holder = open((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    auto claim = claim_instance(folder, {{"/p"}, "/"}, {}, {.patience = std::chrono::milliseconds(300)});
    EXPECT_EQ(claim.outcome, Claim::Outcome::not_taken) << claim.error;
    EXPECT_EQ(claim.server, nullptr);
    EXPECT_NE(claim.error.find("tried for 1 s"), std::string::npos) << claim.error;

    // A holder that is ending: it answers busy, lets go of the lock and takes its socket away.
    // The launch tries again and becomes the first itself.
    std::string path = folder + "/instance.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::thread ending([&] {
        int conn = accept(listener, nullptr, nullptr);
        unlink(path.c_str());
        close(holder);
        send(conn, "B", 1, MSG_NOSIGNAL);
        close(conn);
        close(listener);
    });
    Inbox inbox;
    auto next = claim_instance(folder, {{"/p"}, "/"}, inbox.sink());
    ending.join();
    EXPECT_EQ(next.outcome, Claim::Outcome::first) << next.error;
    EXPECT_EQ(claim_instance(folder, {{"/p", "after"}, "/"}, {}).outcome, Claim::Outcome::handed_on);
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

}  // namespace
