// The stream commands: starting, steering and stopping a stream viewer.
#include "stream/stream.hpp"

#include "commands/bodies.hpp"

namespace vidovo {

Task cmd_stream_start(Core& core, StreamStartArgs a) {
    // A named value, not a temporary: GCC 12 can destroy a temporary argument of a co_await twice.
    StreamRequest request = std::move(a);
    auto pid = co_await stream_start(core, std::move(request));
    if (!pid) co_return pid.error();
    co_return shell::Value(*pid);
}

Answer cmd_stream_stop(Core& core, const StreamStopArgs& a) { return shell::Value(stream_stop(core, a.pid)); }

Answer cmd_stream_command(Core&, const StreamCommandArgs& a) {
    auto queued = stream_command(a.pid, a.command);
    if (!queued) return queued.error();
    return shell::Value(nullptr);
}

}  // namespace vidovo
