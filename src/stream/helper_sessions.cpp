#include "stream/helper_sessions.hpp"

#include "core/core.hpp"

namespace vidovo {

// Placeholder bodies until the sessions land.
boost::asio::awaitable<Result<std::uint64_t>> start_helper(Core&, HelperSpec) {
    co_return make_error("unsupported", "not available in this build yet");
}
bool helper_stop(std::uint64_t) { return false; }
void stop_device_helpers(const std::string&, const std::string&) {}
void set_features(const std::string&, const std::string&, const std::string&, const std::string&) {}

}  // namespace vidovo
