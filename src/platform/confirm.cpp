// ask_confirm: the asking task waits on a one-shot channel, so neither the main thread (where the
// desktop's dialog is shown) nor a worker is blocked while the person thinks.
#include "platform/confirm.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "vidovo/error_texts.hpp"

namespace vidovo {

namespace {

namespace asio = boost::asio;

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ConfirmAnswer)>;

// The sending side of one answer. Only the asking task owns the channel: when it has stopped
// waiting, the answer finds nothing and is discarded. A sender dropped without an answer (the main
// thread's queue refused the dialog, or the dialog went without reporting) says no.
class AnswerSender {
public:
    explicit AnswerSender(std::weak_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
    AnswerSender(const AnswerSender&) = delete;
    AnswerSender& operator=(const AnswerSender&) = delete;
    ~AnswerSender() { send(ConfirmAnswer::declined); }

    // The first answer counts. Any thread.
    void send(ConfirmAnswer how) {
        if (sent_.exchange(true)) return;
        if (auto channel = channel_.lock()) channel->try_send(boost::system::error_code{}, how);
    }

private:
    std::weak_ptr<AnswerChannel> channel_;
    std::atomic<bool> sent_{false};
};

}  // namespace

boost::asio::awaitable<Result<bool>> ask_confirm(ConfirmDialog& dialog, std::string title, std::string message,
                                                 std::string action) {
    auto channel = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor, 1);
    auto sender = std::make_shared<AnswerSender>(channel);
    dialog.show(title, message, action, [sender](ConfirmAnswer how) { sender->send(how); });
    // From here the dialog alone holds the sending side.
    sender.reset();
    auto [error, how] = co_await channel->async_receive(use_tuple);
    if (error) co_return false;
    // Said plainly as this computer's own failure, never as the person's no: they were not asked.
    if (how == ConfirmAnswer::does_not_fit) {
        std::string text{config::error_texts::question_too_large};
        text +=
            ", so it was not shown and nothing was changed. Try again at a larger screen resolution or a "
            "smaller display scale.";
        co_return make_error("unavailable", std::move(text), Cause::not_shown);
    }
    co_return how == ConfirmAnswer::accepted;
}

}  // namespace vidovo
