// ask_confirm: the dialog is presented on the main thread; the asking task waits on a one-shot
// channel, so neither the main thread nor a worker is blocked while the person thinks.
#include "platform/confirm.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/shell.hpp"

namespace vidovo {

namespace {

namespace asio = boost::asio;

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// The sending side of one answer. Only the asking task owns the channel: when it has stopped
// waiting, the answer finds nothing and is discarded. A sender dropped without an answer (the main
// thread's queue refused the dialog, or the dialog went without reporting) says no.
class AnswerSender {
public:
    explicit AnswerSender(std::weak_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
    AnswerSender(const AnswerSender&) = delete;
    AnswerSender& operator=(const AnswerSender&) = delete;
    ~AnswerSender() { send(false); }

    // The first answer counts. Any thread.
    void send(bool yes) {
        if (sent_.exchange(true)) return;
        if (auto channel = channel_.lock()) channel->try_send(boost::system::error_code{}, yes);
    }

private:
    std::weak_ptr<AnswerChannel> channel_;
    std::atomic<bool> sent_{false};
};

struct Hooks {
    std::mutex mutex;
    ConfirmFn answer;
    ConfirmPresenter presenter;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

ConfirmFn answer_hook() {
    std::lock_guard lock(hooks().mutex);
    return hooks().answer;
}

ConfirmPresenter presenter() {
    std::lock_guard lock(hooks().mutex);
    if (hooks().presenter) return hooks().presenter;
    return [](const std::string& title, const std::string& message, const std::string& action,
              std::function<void(bool)> done) { shell::confirm_dialog(title, message, action, std::move(done)); };
}

}  // namespace

void set_confirm_for_tests(ConfirmFn fn) {
    std::lock_guard lock(hooks().mutex);
    hooks().answer = std::move(fn);
}

void set_confirm_presenter_for_tests(ConfirmPresenter p) {
    std::lock_guard lock(hooks().mutex);
    hooks().presenter = std::move(p);
}

boost::asio::awaitable<bool> ask_confirm(std::string title, std::string message, std::string action) {
    if (auto answer = answer_hook()) co_return answer(title, message, action);

    auto channel = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor, 1);
    auto sender = std::make_shared<AnswerSender>(channel);
    shell::post([sender, present = presenter(), title = std::move(title), message = std::move(message),
                 action = std::move(action)] {
        present(title, message, action, [sender](bool yes) { sender->send(yes); });
    });
    // From here the dialog alone holds the sending side.
    sender.reset();
    auto [error, yes] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !error && yes;
}

}  // namespace vidovo
