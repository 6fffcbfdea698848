// An unbounded many-to-one queue between threads: any number of sending sides, one receiving side.
// Sending never waits; the receiver either polls or awaits the next item on the event loop. The
// queue has ended for the receiver once it is empty and every sending side is gone; a sender learns
// that the receiver is gone from send() answering false.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vidovo {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Called (outside the lock) after every item and when the last sender goes away.
    std::function<void()> wake;
    // The same moments for an awaiting receiver: at most one notice waits, which is all it needs,
    // since it looks at the queue itself after every notice.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> notify{
        boost::asio::system_executor(), 1};
};

template <class T>
void channel_wake(ChannelState<T>& s, std::unique_lock<std::mutex>& lock) {
    auto waker = s.wake;
    lock.unlock();
    if (waker) waker();
    s.notify.try_send(boost::system::error_code{});
}
}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : Sender(other.s_) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Puts `item` on the queue; false when the receiver is gone.
    bool send(T item) const {
        std::unique_lock lock(s_->mutex);
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(item));
        detail::channel_wake(*s_, lock);
        return true;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    void release() {
        if (!s_) return;
        auto s = std::move(s_);
        std::unique_lock lock(s->mutex);
        if (--s->senders == 0) detail::channel_wake(*s, lock);
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->receiver_alive = false;
        s_->items.clear();
        s_->wake = nullptr;
    }

    // The oldest item, if any.
    std::optional<T> try_pop() {
        std::lock_guard lock(s_->mutex);
        if (s_->items.empty()) return std::nullopt;
        T item = std::move(s_->items.front());
        s_->items.pop_front();
        return item;
    }
    // True when the queue is empty and every sending side is gone.
    bool ended() const {
        std::lock_guard lock(s_->mutex);
        return s_->items.empty() && s_->senders == 0;
    }
    // `wake` runs on the sender's thread, outside the lock, after every item and when the last
    // sender goes away; it should only post or signal. Replaces an earlier waker.
    void set_waker(std::function<void()> wake) {
        std::lock_guard lock(s_->mutex);
        s_->wake = std::move(wake);
    }

    // Waits for the next item: the item, or nothing once the queue has ended. One waiter at a
    // time. The wait can be cancelled (for instance by racing it with `||`): it then throws
    // operation_aborted and no item is lost.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto item = try_pop()) co_return item;
            if (ended()) co_return std::nullopt;
            co_await s_->notify.async_receive(boost::asio::use_awaitable);
        }
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// A one-shot signal: fire() tells the waiting side once; dropping the firing side unfired also
// completes the wait. fire() answers whether the waiting side was still there.
struct Signal {};
using SignalSender = Sender<Signal>;
using SignalReceiver = Receiver<Signal>;
inline std::pair<SignalSender, SignalReceiver> signal_pair() { return channel<Signal>(); }

}  // namespace vidovo
