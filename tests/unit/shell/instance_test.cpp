// One instance per user: the handover's wire form, the private folder, claiming and handing on.
#include "shell/detail/instance.hpp"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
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

TEST_F(ShellInstance, OversizedHandoverIsRefusedWhole) {
    Inbox inbox;
    auto first = claim_instance(folder, {{"/p"}, "/"}, inbox.sink());
    ASSERT_EQ(first.outcome, Claim::Outcome::first);
    Launch huge{{"/p", std::string(max_launch_bytes, 'a')}, "/"};
    auto claim = claim_instance(folder, huge, {});
    EXPECT_EQ(claim.outcome, Claim::Outcome::failed);
    EXPECT_EQ(claim_instance(folder, {{"/p", "small"}, "/"}, {}).outcome, Claim::Outcome::handed_on);
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args.back(), "small");
}

}  // namespace
