// For the tests that run against a keyring of their own (tests/standins/keyring-run): a core whose
// credential store is the real one, and a call of a command through its dispatcher.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "platform/secret_store.hpp"
#include "support/fakes.hpp"

namespace vidovo::testing {

// A core with two workers and the Secret Service store.
inline std::unique_ptr<Core> keyring_core(
    std::shared_ptr<LinuxSecretStore> store = std::make_shared<LinuxSecretStore>(std::chrono::seconds(20))) {
    Services services;
    services.secrets = std::move(store);
    return std::make_unique<Core>(CoreOptions{{"ri-vidovo"}, 2}, std::move(services));
}

// tests/standins/keyring-standin playing `scenario` on the session bus (one where nothing else
// answers for the keyring: keyring-run --no-keyring) from construction to destruction; `log()` is
// what it received, one call a line.
class KeyringStandin {
public:
    explicit KeyringStandin(const std::string& scenario) {
        const char* source = std::getenv("VIDOVO_SOURCE_DIR");
        const std::string program = std::string(source ? source : ".") + "/tests/standins/keyring-standin";
        const char* home = std::getenv("HOME");
        log_ = std::string(home ? home : "/tmp") + "/keyring-standin-" + scenario + ".log";
        std::remove(log_.c_str());
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), scenario.c_str(), "--log", log_.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string said;
        pollfd wait_for{out[0], POLLIN, 0};
        char buffer[64];
        while (said.find('\n') == std::string::npos && ::poll(&wait_for, 1, 20000) > 0) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        ready_ = said == "ready\n";
    }
    KeyringStandin(const KeyringStandin&) = delete;
    KeyringStandin& operator=(const KeyringStandin&) = delete;
    ~KeyringStandin() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Waits (at most `limit`) until the log holds `line`; true when it does.
    bool wait_for_call(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (log().find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string log_;
};

// Dispatches `command` without arguments and waits for its answer. A keyring call must never be
// answered on the dispatching thread (the main thread in the application).
inline std::shared_ptr<FakeResolver> call_and_wait(Core& core, const std::string& command) {
    Call c(command, json::object());
    EXPECT_TRUE(invoke_handler(core, c.invoke)) << command;
    EXPECT_FALSE(c.resolver->settled()) << command << " answered on the dispatching thread";
    EXPECT_TRUE(c.resolver->wait(std::chrono::seconds(30))) << command;
    return c.resolver;
}

}  // namespace vidovo::testing
