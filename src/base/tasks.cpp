/*
 * Wraps a strand-bound task in Runtime::spawn, so its handle and failure logging still apply.
 */
#include "base/tasks.hpp"

namespace vidovo {

TaskHandle spawn_on(Runtime& runtime, const asio::any_io_executor& strand, asio::awaitable<void> task) {
    return runtime.spawn(asio::co_spawn(strand, std::move(task), asio::use_awaitable));
}

}  // namespace vidovo
