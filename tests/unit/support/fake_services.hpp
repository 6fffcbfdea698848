// Fakes of the desktop services (core/services.hpp): each records what it was asked and answers
// as the test scripts it. Thread-safe: the application calls them from the blocking pool and the
// workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/services.hpp"
#include "support/leaf_support.hpp"

namespace vidovo::testing {

// Records each notification; while held, a send waits until release(), as a notification service
// that takes calls and never answers them does.
class FakeNotifications : public Notifications {
public:
    struct Sent {
        std::string title, body;
    };
    std::optional<std::string> send(const std::string& title, const std::string& body) override {
        std::unique_lock lock(mutex_);
        sent_.push_back({title, body});
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        return failure_;
    }
    // From now on every send fails with `reason` (nothing: succeeds).
    void fail_with(std::optional<std::string> reason) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(reason);
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Waits until `count` sends have begun; false when they did not within `limit` (a hang).
    bool wait_sent(std::size_t count, std::chrono::milliseconds limit = leaf_test::hang_limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
    std::optional<std::string> failure_;
    bool held_ = false;
};

// Answers `name`; while held, a lookup waits until release() — a slow `hostname` the test controls.
class FakeComputerName : public ComputerName {
public:
    explicit FakeComputerName(std::string name = "fake-host") : name_(std::move(name)) {}
    std::string hostname() override {
        std::unique_lock lock(mutex_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        return name_;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Waits until a lookup has begun; false when none began within `limit` (a hang).
    bool wait_started(std::chrono::milliseconds limit = leaf_test::hang_limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return started_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string name_;
    bool held_ = false;
    int started_ = 0;
};

class FakeDesktop : public Desktop {
public:
    std::optional<std::string> show_items(const std::string& file_uri) override {
        std::lock_guard lock(mutex_);
        shown.push_back(file_uri);
        return show_failure;
    }
    std::optional<std::string> open_uri(const std::string& uri) override {
        std::lock_guard lock(mutex_);
        opened.push_back(uri);
        return open_failure;
    }
    void keep_carets_still(bool still) override {
        std::lock_guard lock(mutex_);
        carets.emplace_back(still, std::this_thread::get_id());
    }
    // Scripted before use, read after.
    std::optional<std::string> show_failure, open_failure;
    std::vector<std::string> shown, opened;
    // Each keep_carets_still: what was asked, on which thread.
    std::vector<std::pair<bool, std::thread::id>> carets;

private:
    std::mutex mutex_;
};

// What a command answers when its question does not fit on the screen and was never shown.
inline const std::string question_not_shown =
    "unavailable: RI Vidovo's question does not fit on this screen, so it was not shown and nothing was changed. Try "
    "again at a larger screen resolution or a smaller display scale.";

// Answers in place of the person, at once, on the asking thread.
class FakeConfirm : public ConfirmDialog {
public:
    struct Asked {
        std::string title, message, action;
    };
    using Answer = std::function<ConfirmAnswer(const Asked&)>;
    explicit FakeConfirm(Answer answer = always(true)) : answer_(std::move(answer)) {}
    // Always `how`; always(true) allows, always(false) declines.
    static Answer always(ConfirmAnswer how) {
        return [how](const Asked&) { return how; };
    }
    static Answer always(bool allow) { return always(allow ? ConfirmAnswer::accepted : ConfirmAnswer::declined); }
    void show(const std::string& title, const std::string& message, const std::string& action,
              std::function<void(ConfirmAnswer)> done) override {
        Asked asked{title, message, action};
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(asked);
        }
        done(answer_(asked));
    }
    std::vector<Asked> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<Asked> asked_;
};

class FakePlatformFacts : public PlatformFacts {
public:
    nlohmann::ordered_json facts() override { return record; }
    nlohmann::ordered_json cursor_blink() override {
        std::lock_guard lock(mutex_);
        blink_read_on_ = std::this_thread::get_id();
        return blink;
    }
    // The thread that last read the cursor's blink.
    std::thread::id blink_read_on() const {
        std::lock_guard lock(mutex_);
        return blink_read_on_;
    }
    nlohmann::ordered_json record{{"os", "linux"}, {"keychain", nullptr}};
    nlohmann::ordered_json blink{{"blinks", false}, {"timeout_s", 3}};

private:
    mutable std::mutex mutex_;
    std::thread::id blink_read_on_;
};

// A bundle of fresh fakes; the test keeps the pointers it wants to script or read.
struct FakeServices {
    std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
    std::shared_ptr<FakeComputerName> computer_name = std::make_shared<FakeComputerName>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeConfirm> confirm = std::make_shared<FakeConfirm>();
    std::shared_ptr<FakePlatformFacts> facts = std::make_shared<FakePlatformFacts>();
    Services services() const { return Services{notifications, computer_name, desktop, confirm, facts}; }
};

// The credential store in memory: entries by account; each operation can be made to fail with an
// error the test gives. Counts reads, so a test can see what was cached.
class FakeSecretStore : public SecretStore {
public:
    Result<std::optional<std::string>> read(const std::string& account) override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (read_failure_) return *read_failure_;
        auto found = entries_.find(account);
        if (found == entries_.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    Status write(const std::string& account, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        if (write_failure_) return *write_failure_;
        entries_[account] = secret;
        return success();
    }
    Status remove(const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (remove_failure_) return *remove_failure_;
        entries_.erase(account);
        return success();
    }
    void put(const std::string& account, const std::string& secret) {
        std::lock_guard lock(mutex_);
        entries_[account] = secret;
    }
    std::optional<std::string> get(const std::string& account) const {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(account);
        return found == entries_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    void fail_reads(std::optional<Error> e) {
        std::lock_guard lock(mutex_);
        read_failure_ = std::move(e);
    }
    void fail_writes(std::optional<Error> e) {
        std::lock_guard lock(mutex_);
        write_failure_ = std::move(e);
    }
    void fail_removes(std::optional<Error> e) {
        std::lock_guard lock(mutex_);
        remove_failure_ = std::move(e);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
    std::optional<Error> read_failure_, write_failure_, remove_failure_;
    int reads_ = 0;
};

}  // namespace vidovo::testing
