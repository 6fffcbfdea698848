// Asking the person before requests that change another computer's or the account's state.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/services.hpp"

namespace vidovo {

// Puts `title`, `message` and the action button (beside "Cancel") to the person through `dialog`
// and waits for the answer without holding a worker; true only when the action button was chosen,
// false for any other answer. A question that could not be shown at all (it does not fit on the
// screen) is no answer of the person's: that is an Error of kind "unavailable" and cause not_shown
// that says so, which callers pass on as it stands. There is no time limit. A dialog that cannot be handed to the main
// thread (the application is going away) answers no. A caller that stops waiting leaves the dialog
// up; its answer is then discarded. Any worker of the runtime.
boost::asio::awaitable<Result<bool>> ask_confirm(ConfirmDialog& dialog, std::string title, std::string message,
                                                 std::string action);

}  // namespace vidovo
