// A cancellation token shared between the one who may cancel (a command, the exit path) and the
// work that watches it (a transfer, a sign-in). Copies share one state. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vidovo {

class CancelToken {
    struct State;

public:
    CancelToken() : s_(std::make_shared<State>()) {}

    // Cancels once; later calls do nothing. Callbacks run on the calling thread, outside the lock.
    void cancel() {
        std::map<std::uint64_t, std::function<void()>> callbacks;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->cancelled) return;
            s_->cancelled = true;
            callbacks.swap(s_->callbacks);
        }
        for (auto& [id, callback] : callbacks) callback();
    }

    bool cancelled() const {
        std::lock_guard lock(s_->mutex);
        return s_->cancelled;
    }

    // Ends a subscription when it goes away (or on reset), so a long-lived token does not collect
    // the callbacks of every wait that watched it.
    class Registration {
    public:
        Registration() = default;
        Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
        Registration& operator=(Registration&& o) noexcept {
            if (this != &o) {
                reset();
                state_ = std::move(o.state_);
                id_ = std::exchange(o.id_, 0);
            }
            return *this;
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset() {
            if (auto state = state_.lock(); state && id_ != 0) {
                std::lock_guard lock(state->mutex);
                state->callbacks.erase(id_);
            }
            state_.reset();
            id_ = 0;
        }

    private:
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // Runs `callback` once when the token is cancelled (at once when it already is) unless the
    // registration has ended first. The callback must not block: it should only post or signal.
    [[nodiscard]] Registration subscribe(std::function<void()> callback) const {
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->cancelled) {
                const auto id = ++s_->last_id;
                s_->callbacks.emplace(id, std::move(callback));
                return Registration(s_, id);
            }
        }
        callback();
        return {};
    }

    // As subscribe, for callbacks that stay until the token is cancelled or gone.
    void on_cancel(std::function<void()> callback) const {
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->cancelled) {
                s_->callbacks.emplace(++s_->last_id, std::move(callback));
                return;
            }
        }
        callback();
    }

    // A token that is cancelled with this one, and can also be cancelled on its own.
    CancelToken child() const {
        CancelToken child;
        std::weak_ptr<State> weak = child.s_;
        on_cancel([weak] {
            if (auto state = weak.lock()) CancelToken(std::move(state)).cancel();
        });
        return child;
    }

    bool same_as(const CancelToken& other) const { return s_ == other.s_; }

private:
    struct State {
        mutable std::mutex mutex;
        bool cancelled = false;
        std::uint64_t last_id = 0;
        std::map<std::uint64_t, std::function<void()>> callbacks;
    };
    explicit CancelToken(std::shared_ptr<State> state) : s_(std::move(state)) {}
    std::shared_ptr<State> s_;
};

}  // namespace vidovo
