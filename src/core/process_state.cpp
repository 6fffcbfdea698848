#include "core/process_state.hpp"

#include <atomic>
#include <mutex>

namespace vidovo {

namespace {
std::mutex resource_dir_mutex;
std::optional<std::string> resource_dir_value;
std::atomic<bool> tray_ready_flag{false};
}  // namespace

std::optional<std::string> resource_dir() {
    std::lock_guard lock(resource_dir_mutex);
    return resource_dir_value;
}

void set_resource_dir(std::optional<std::string> dir) {
    // An empty folder is no folder: the viewer search must not look at "/zv-stream/...".
    if (dir && dir->empty()) dir.reset();
    std::lock_guard lock(resource_dir_mutex);
    resource_dir_value = std::move(dir);
}

bool tray_ready() { return tray_ready_flag.load(std::memory_order_acquire); }

void set_tray_ready() { tray_ready_flag.store(true, std::memory_order_release); }

}  // namespace vidovo
