// The native confirmation dialog that stands before requests changing another computer's or the
// account's state.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vidovo {

// Shows a message dialog with `title`, `message`, the action button and "Cancel" on the main
// thread and waits for the answer without holding a worker; true only when the action button was
// chosen; never fails.
boost::asio::awaitable<bool> ask_confirm(std::string title, std::string message, std::string action);

// Tests replace the dialog: the function answers in place of the person.
using ConfirmFn = std::function<bool(const std::string& title, const std::string& message, const std::string& action)>;
void set_confirm_for_tests(ConfirmFn fn);

}  // namespace vidovo
