// A cancellation token shared between the one who may cancel (a command, the exit path) and the
// work that watches it (a transfer, a sign-in). Copies share one state. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vidovo {

class CancelToken {
public:
    CancelToken() : s_(std::make_shared<State>()) {}

    // Cancels once; later calls do nothing. Callbacks run on the calling thread, outside the lock.
    void cancel() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->cancelled) return;
            s_->cancelled = true;
            callbacks.swap(s_->callbacks);
        }
        for (auto& callback : callbacks) callback();
    }

    bool cancelled() const {
        std::lock_guard lock(s_->mutex);
        return s_->cancelled;
    }

    // Runs `callback` once when the token is cancelled; at once when it already is. The callback
    // must not block: it should only post or signal (for example emit an Asio cancellation).
    void on_cancel(std::function<void()> callback) {
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->cancelled) {
                s_->callbacks.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }

    bool same_as(const CancelToken& other) const { return s_ == other.s_; }

private:
    struct State {
        mutable std::mutex mutex;
        bool cancelled = false;
        std::vector<std::function<void()>> callbacks;
    };
    std::shared_ptr<State> s_;
};

}  // namespace vidovo
