/*
 * Answers the two streaming-setup commands with fixed data: this computer hosts no streams. One
 * atomic flag, shared with the test guard, turns away an enable call while another is running.
 */
#include "stream/setup.hpp"

#include <atomic>

#include "platform/platform_info.hpp"

namespace vidovo {

namespace {

// STREAM_SETUP_BUSY: set while one stream_setup_enable runs.
std::atomic<bool> stream_setup_busy{false};

}  // namespace

nlohmann::ordered_json stream_setup_status() {
    return {{"os", os_name},
            {"state", "unsupported"},
            {"address", nullptr},
            {"holders", nlohmann::ordered_json::array()},
            {"message", stream_host_absent_text}};
}

Result<nlohmann::ordered_json> stream_setup_enable() {
    // The exchange sets the flag and reads its old value in one step, so of two simultaneous calls
    // one goes on. The refused call leaves the flag alone, since it belongs to the other.
    if (stream_setup_busy.exchange(true, std::memory_order_acq_rel))
        return make_error("busy", "streaming setup is already running");
    nlohmann::ordered_json answer{
        {"ok", false}, {"status", stream_setup_status()}, {"message", stream_host_absent_text}, {"note", nullptr}};
    stream_setup_busy.store(false, std::memory_order_release);
    return answer;
}

StreamSetupBusyForTest::StreamSetupBusyForTest() { stream_setup_busy.store(true, std::memory_order_release); }
StreamSetupBusyForTest::~StreamSetupBusyForTest() { stream_setup_busy.store(false, std::memory_order_release); }

}  // namespace vidovo
