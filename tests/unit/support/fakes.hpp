// Fakes of the shell's interfaces for tests: a resolver and a channel that record what they were
// given, a status-bar item, an application handle that records window calls and events, and a
// builder of invoke messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"
#include "support/leaf_support.hpp"

namespace vidovo::testing {

using json = shell::json;

// Records how a call was settled; settling twice is itself recorded so tests can catch it.
class FakeResolver : public shell::Resolver {
public:
    void resolve(shell::Value value) override { settle(std::move(value), std::nullopt); }
    void reject(std::string error) override { settle(std::nullopt, std::move(error)); }
    void set_time_limit(std::chrono::milliseconds limit) override {
        std::lock_guard lock(mutex_);
        time_limit_ = limit;
    }

    bool settled() const {
        std::lock_guard lock(mutex_);
        return settled_count_ > 0;
    }
    int settled_count() const {
        std::lock_guard lock(mutex_);
        return settled_count_;
    }
    // Waits (at most `limit`, which only catches a hang) for the call to be settled; true when it was.
    bool wait(std::chrono::milliseconds limit = leaf_test::hang_limit) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return settled_count_ > 0; });
    }
    std::optional<json> value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    std::optional<std::string> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    std::optional<std::chrono::milliseconds> time_limit() const {
        std::lock_guard lock(mutex_);
        return time_limit_;
    }

private:
    void settle(std::optional<json> value, std::optional<std::string> error) {
        {
            std::lock_guard lock(mutex_);
            if (settled_count_++ == 0) {
                value_ = std::move(value);
                error_ = std::move(error);
            }
        }
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    int settled_count_ = 0;
    std::optional<json> value_;
    std::optional<std::string> error_;
    std::optional<std::chrono::milliseconds> time_limit_;
};

class FakeChannel : public shell::Channel {
public:
    explicit FakeChannel(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const override { return id_; }
    void send(shell::Value message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    bool alive() const override { return alive_; }
    void end_with(std::function<shell::Value(const std::string&)> last) override {
        std::lock_guard lock(mutex_);
        last_ = std::move(last);
    }
    std::vector<json> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The message the channel would end with, for `failure`, should one of its messages not reach
    // the page in time; nothing when it was given none.
    std::optional<json> last_message(const std::string& failure) const {
        std::lock_guard lock(mutex_);
        if (!last_) return std::nullopt;
        return json::parse(last_(failure).dump());
    }
    bool alive_ = true;

private:
    std::uint64_t id_;
    mutable std::mutex mutex_;
    std::vector<json> messages_;
    std::function<shell::Value(const std::string&)> last_;
};

// A call from the main window of the page; channels it creates are kept in `channels`.
struct Call {
    shell::Invoke invoke;
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<FakeChannel>>> channels =
        std::make_shared<std::map<std::uint64_t, std::shared_ptr<FakeChannel>>>();

    Call(std::string command, json args) {
        invoke.command = std::move(command);
        invoke.args = std::move(args);
        invoke.window_label = "main";
        invoke.resolver = resolver;
        invoke.channel = [channels = channels](std::uint64_t id) -> shell::ChannelPtr {
            auto channel = std::make_shared<FakeChannel>(id);
            (*channels)[id] = channel;
            return channel;
        };
    }
};

class FakeTray : public shell::Tray {
public:
    void set_text(const std::string& id, const std::string& text) override { texts[id] = text; }
    void set_enabled(const std::string& id, bool enabled) override { enabled_[id] = enabled; }
    void set_tooltip(const std::string& text) override { tooltip = text; }
    bool present() const override { return is_present; }

    std::map<std::string, std::string> texts;
    std::map<std::string, bool> enabled_;
    std::string tooltip;
    bool is_present = true;
};

// Records window calls (in order, as "show:main") and events; emit() may come from any thread.
class FakeApp : public shell::App {
public:
    bool show_window(const std::string& label) override { return record("show:" + label); }
    bool hide_window(const std::string& label) override { return record("hide:" + label); }
    bool unminimize_window(const std::string& label) override { return record("unminimize:" + label); }
    bool focus_window(const std::string& label) override { return record("focus:" + label); }
    bool window_visible(const std::string&) const override { return false; }
    bool save_window_state() override { return record("save_state"); }
    void emit(const std::string& event, shell::Value payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(event, std::move(payload));
        }
        cv_.notify_all();
    }
    std::shared_ptr<shell::Tray> create_tray(const std::string& id, const std::vector<std::uint8_t>& icon_png,
                                             const std::string& tooltip, const std::vector<shell::TrayItem>& items,
                                             std::function<void(shell::App&, const std::string&)> on_menu) override {
        tray_id = id;
        tray_icon = icon_png;
        tray_tooltip = tooltip;
        tray_items = items;
        tray_on_menu = std::move(on_menu);
        return build_tray ? tray : nullptr;
    }
    std::optional<std::string> resource_dir() const override { return resources; }
    void exit(int code) override { exit_code = code; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::pair<std::string, json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (at most `limit`, which only catches a hang) until `count` events were emitted.
    bool wait_events(std::size_t count, std::chrono::milliseconds limit = leaf_test::hang_limit) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    }

    bool build_tray = true;
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::optional<std::string> resources = "/opt/ri-vidovo/resources";
    std::string tray_id, tray_tooltip;
    std::vector<std::uint8_t> tray_icon;
    std::vector<shell::TrayItem> tray_items;
    std::function<void(shell::App&, const std::string&)> tray_on_menu;
    std::optional<int> exit_code;

private:
    bool record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        return true;
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, json>> events_;
};

}  // namespace vidovo::testing
