// The native confirmation dialog that stands before requests changing another computer's or the
// account's state.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vidovo {

// Shows a message dialog with `title`, `message`, the action button and "Cancel" on the main
// thread and waits for the answer without holding a worker; true only when the action button was
// chosen; never fails and has no time limit. When the main thread's queue has ended (the
// application is going away) nothing is shown and the answer is false. A caller that stops waiting
// leaves the dialog up; its answer is then discarded. Any worker of the runtime.
boost::asio::awaitable<bool> ask_confirm(std::string title, std::string message, std::string action);

// Tests replace the dialog: the function answers in place of the person, on the asking task's
// thread, without the main thread. An empty function restores the dialog.
using ConfirmFn = std::function<bool(const std::string& title, const std::string& message, const std::string& action)>;
void set_confirm_for_tests(ConfirmFn fn);

// Tests of the main-thread path replace only what presents the dialog: it runs on the main thread
// and reports the answer through `done` (at most once, from any thread; dropping `done`
// unanswered counts as no). An empty function restores shell::confirm_dialog.
using ConfirmPresenter = std::function<void(const std::string& title, const std::string& message,
                                            const std::string& action, std::function<void(bool)> done)>;
void set_confirm_presenter_for_tests(ConfirmPresenter presenter);

}  // namespace vidovo
