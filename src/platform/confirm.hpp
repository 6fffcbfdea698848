// Asking the person before requests that change another computer's or the account's state.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/services.hpp"

namespace vidovo {

// Puts `title`, `message` and the action button (beside "Cancel") to the person through `dialog`
// and waits for the answer without holding a worker; true only when the action button was chosen;
// never fails and has no time limit. A dialog that cannot be shown (the application is going away)
// answers no. A caller that stops waiting leaves the dialog up; its answer is then discarded. Any
// worker of the runtime.
boost::asio::awaitable<bool> ask_confirm(ConfirmDialog& dialog, std::string title, std::string message,
                                         std::string action);

}  // namespace vidovo
