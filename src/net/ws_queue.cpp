/*
 * Bounds the input queued for a websocket and tells each sender when its message has been let
 * through. ws_send puts a message on the socket's channel and records its cost in WsInput; begin
 * and written then move the accounts on as messages are taken and written, and ws_room waits for
 * the ticket's answer. The records stand in the order of the pushes, and begin takes the front
 * one, so messages must be begun in that order. WsInput's accounts and tickets are guarded by its
 * mutex.
 */
#include "net/ws_queue.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/await.hpp"
#include "base/base64.hpp"

namespace vidovo {

namespace asio = boost::asio;

std::pair<WsSender, WsReceiver> ws_queue() { return channel<WsOutgoing>(); }

std::uint64_t ws_message_cost(const WsOutgoing& message) {
    if (const auto* text = std::get_if<WsText>(&message)) return text->text.size() + ws_message_overhead;
    if (const auto* binary = std::get_if<WsBinary>(&message)) return binary->bytes.size() + ws_message_overhead;
    return 0;
}

// ----- what a socket holds ----------------------------------------------------------------------

struct WsInput::Ticket {
    using Notice = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::optional<Answer> answer;
    std::shared_ptr<Notice> notice;  // made by the first wait; one notice waiting says all there is
};

WsInput::WsInput(std::chrono::milliseconds stall_limit) : stall_limit_(stall_limit) {}

// The answer is stored before the notice is sent, so a woken waiter finds it. Dropping the ticket
// here means a message is answered once; later calls for it do nothing.
void WsInput::give(Queued& message, Answer answer) {
    if (!message.ticket) return;
    message.ticket->answer = answer;
    if (message.ticket->notice) message.ticket->notice->try_send(boost::system::error_code{});
    message.ticket.reset();
}

// The first answered_ entries of queue_ have their answer, and ahead_ is the cost of answered
// messages not yet written, including those begin has already popped. Answers go strictly in
// order: if half the limit were 100 and ahead_ 60, a message of 50 would wait, and so would one of
// 10 behind it.
void WsInput::settle() {
    while (answered_ < queue_.size() && ahead_ + queue_[answered_].cost <= ws_input_limit / 2) {
        give(queue_[answered_], Answer::sent);
        ahead_ += queue_[answered_].cost;
        ++answered_;
    }
}

void WsInput::refuse_waiting(Answer answer) {
    for (; answered_ < queue_.size(); ++answered_) {
        give(queue_[answered_], answer);
        // The message is already in the channel, so its record stays, marked, until begin reaches
        // it. Its cost is counted in ahead_ like that of any answered message, and begin takes it
        // off again.
        queue_[answered_].refused = true;
        ahead_ += queue_[answered_].cost;
    }
}

void WsInput::check_stall() {
    // Every message that waits is refused, not only the oldest: one sent after a refused one would
    // reach the daemon with a hole before it.
    if (answered_ < queue_.size() && Clock::now() >= progress_ + stall_limit_) refuse_waiting(Answer::stalled);
}

Result<std::shared_ptr<WsInput::Ticket>> WsInput::queue(std::uint64_t cost, const std::function<bool()>& push) {
    const Error closed{"", "socket closed"};
    std::lock_guard lock(mutex_);
    if (ended_) return closed;
    // Written as a subtraction so that a huge cost cannot wrap the sum; held_ never passes the
    // limit, because it grows only after this check.
    if (cost > ws_input_limit - held_) return Error{"", std::string(ws_input_full)};
    // Pushed under the lock, so that this queue and the pump's keep one order.
    if (!push()) return closed;
    const bool none_waited = answered_ == queue_.size();
    auto ticket = std::make_shared<Ticket>();
    queue_.push_back(Queued{cost, ticket});
    held_ += cost;
    settle();
    // The stall clock starts when a wait begins, else the idle time since the last write would
    // count. Messages joining an existing wait do not push it back.
    if (none_waited && answered_ < queue_.size()) progress_ = Clock::now();
    return ticket;
}

// Returns false for a refused message, which the caller must then not write. A front message still
// waiting is answered here; one costing more than half the limit never passes settle, so this is
// where it is let through.
bool WsInput::begin() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return true;
    Queued message = std::move(queue_.front());
    queue_.pop_front();
    if (answered_ > 0) {
        --answered_;
    } else {
        give(message, Answer::sent);
        ahead_ += message.cost;
    }
    // A refused message gives its cost back here, so written must not be called for it as well.
    if (message.refused) {
        held_ -= message.cost;
        ahead_ -= message.cost;
    }
    settle();
    return !message.refused;
}

void WsInput::written(std::uint64_t cost) {
    std::lock_guard lock(mutex_);
    // Clamped, since these unsigned counts would wrap below zero.
    held_ -= std::min(held_, cost);
    ahead_ -= std::min(ahead_, cost);
    progress_ = Clock::now();
    settle();
}

void WsInput::ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    refuse_waiting(Answer::ended);
}

asio::awaitable<WsInput::Answer> WsInput::answer(std::shared_ptr<Ticket> ticket) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        std::shared_ptr<Ticket::Notice> notice;
        Clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            check_stall();
            // Checked under the same lock that makes the notice, so an answer given after this
            // point leaves a notice in the channel and the wakeup is not lost.
            if (ticket->answer) co_return *ticket->answer;
            if (!ticket->notice) ticket->notice = std::make_shared<Ticket::Notice>(executor, 1);
            notice = ticket->notice;
            deadline = progress_ + stall_limit_;
        }
        // Each waiter looks at the stall limit itself: a write moves the deadline on without waking
        // anyone, and a waiter that wakes before it only waits again.
        timer.expires_at(deadline);
        // The handler holds its own share of the notice, so it may still run after this coroutine
        // has finished.
        timer.async_wait([notice](const boost::system::error_code& ec) {
            if (!ec) notice->try_send(boost::system::error_code{});
        });
        co_await notice->async_receive(use_tuple);
        timer.cancel();
    }
}

std::string ws_input_stalled(std::chrono::milliseconds stall_limit) {
    const auto seconds = std::chrono::duration<double>(stall_limit).count();
    char text[32];
    // "%g" drops needless zeros: 1500 ms reads "1.5" and 30000 ms reads "30".
    std::snprintf(text, sizeof text, "%g", seconds);
    return std::string("the terminal has taken none of the input for ") + text + " s";
}

asio::awaitable<Status> ws_room(WsSent sent) {
    const WsInput::Answer answer = co_await sent.input->answer(std::move(sent.ticket));
    Status status = success();
    if (answer == WsInput::Answer::stalled)
        status = Error{"", ws_input_stalled(sent.input->stall_limit())};
    else if (answer == WsInput::Answer::ended)
        status = Error{"", "socket closed"};
    co_return status;
}

// ----- the commands' steps ----------------------------------------------------------------------

Result<WsSent> ws_send(WsSockets& sockets, std::uint64_t id, const std::string& kind, const std::string& data) {
    std::optional<WsSender> sender;
    std::shared_ptr<WsInput> input;
    {
        std::lock_guard lock(sockets.mutex);
        auto it = sockets.sockets.find(id);
        if (it == sockets.sockets.end()) return Error{"", "socket closed"};
        // The sender and input are copied out so that decoding and queueing run without the lock
        // on all sockets. If the socket ends meanwhile, queue reports it as closed.
        sender.emplace(it->second.queue);
        input = it->second.input;
    }
    WsOutgoing item;
    if (kind == "binary") {
        auto bytes = base64_decode(data);
        if (!bytes) return bytes.error();
        item = WsBinary{std::move(*bytes)};
    } else {
        item = WsText{data};
    }
    // The cost is worked out before queue runs the lambda, which moves the item away.
    auto ticket = input->queue(ws_message_cost(item), [&] { return sender->send(std::move(item)); });
    if (!ticket) return ticket.error();
    return WsSent{std::move(input), std::move(*ticket)};
}

void ws_ack(WsSockets& sockets, std::uint64_t id, std::uint64_t bytes) {
    std::lock_guard lock(sockets.mutex);
    auto it = sockets.sockets.find(id);
    // The callback runs with sockets.mutex held. An unknown id is ignored.
    if (it != sockets.sockets.end() && it->second.control.acknowledged) it->second.control.acknowledged(bytes);
}

// The close goes straight to the channel, past WsInput's accounts, so a full input does not refuse
// it. It is queued before the closing callback runs.
void ws_close(WsSockets& sockets, std::uint64_t id) {
    std::lock_guard lock(sockets.mutex);
    auto it = sockets.sockets.find(id);
    if (it == sockets.sockets.end()) return;
    (void)it->second.queue.send(WsClose{});
    if (it->second.control.closing) it->second.control.closing();
}

}  // namespace vidovo
