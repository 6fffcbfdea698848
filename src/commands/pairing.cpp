// Commands that pair this computer's stream viewer with other computers' stream hosts.
#include "commands/bodies.hpp"
#include "pairing/attempts.hpp"
#include "pairing/pairing.hpp"
#include "pairing/viewer_runs.hpp"

namespace vidovo {

Task cmd_stream_is_paired(Core& core, StreamHostArgs a) {
    auto paired = co_await on_own_strand(stream_is_paired(core.state.timings, std::move(a.ip), std::move(a.connect_id)));
    if (!paired) co_return paired.error();
    co_return shell::Value(*paired);
}

Task cmd_stream_pair_status(Core& core, StreamHostArgs a) {
    auto status =
        co_await on_own_strand(stream_pair_status(core.state.timings, std::move(a.ip), std::move(a.connect_id)));
    if (!status) co_return status.error();
    co_return std::move(*status);
}

// The requests are named before they are awaited: GCC 12 destroys a braced temporary inside a
// co_await expression twice.
Task cmd_stream_pair(Core& core, StreamPairArgs a) {
    PairRequest request{std::move(a.device), std::move(a.ip), a.force, std::move(a.connect_id)};
    auto result = co_await stream_pair(core.state.timings, std::move(request));
    if (!result) co_return result.error();
    co_return pair_result_json(*result);
}

Task cmd_stream_unpair(Core& core, StreamUnpairArgs a) {
    PairRequest request{std::move(a.device), std::move(a.ip), false, std::move(a.connect_id)};
    auto result = co_await stream_unpair(core.state.timings, std::move(request));
    if (!result) co_return result.error();
    co_return pair_result_json(*result);
}

Answer cmd_stream_pair_cancel(Core&, const StreamPairCancelArgs& a) { return shell::Value(stream_pair_cancel(a.device)); }

}  // namespace vidovo
