#include "base/tasks.hpp"

namespace vidovo {

// Not a coroutine: GCC 12 destroys a temporary passed by value straight into a coroutine's
// parameter twice.
TaskHandle spawn_on(Runtime& runtime, const asio::any_io_executor& strand, asio::awaitable<void> task) {
    return runtime.spawn(asio::co_spawn(strand, std::move(task), asio::use_awaitable));
}

}  // namespace vidovo
