#include "pairing/commands.hpp"

#include "pairing/attempts.hpp"
#include "pairing/pairing.hpp"
#include "pairing/viewer_runs.hpp"

namespace vidovo {

auto PairRequest::fields() {
    return std::tuple{arg::field("device", &PairRequest::device), arg::field("ip", &PairRequest::ip),
                      arg::optional_flag("force", &PairRequest::force),
                      arg::field("connectId", &PairRequest::connect_id)};
}

namespace {

// stream_is_paired and stream_pair_status.
struct StreamHostArgs {
    std::string ip;
    std::optional<std::string> connect_id;
    static auto fields() {
        return std::tuple{arg::field("ip", &StreamHostArgs::ip), arg::field("connectId", &StreamHostArgs::connect_id)};
    }
};

struct StreamUnpairArgs {
    std::string device;
    std::string ip;
    std::optional<std::string> connect_id;
    static auto fields() {
        return std::tuple{arg::field("device", &StreamUnpairArgs::device), arg::field("ip", &StreamUnpairArgs::ip),
                          arg::field("connectId", &StreamUnpairArgs::connect_id)};
    }
};

struct StreamPairCancelArgs {
    std::string device;
    static auto fields() { return std::tuple{arg::field("device", &StreamPairCancelArgs::device)}; }
};

Task cmd_stream_is_paired(Core& core, StreamHostArgs a) {
    auto paired =
        co_await on_own_strand(stream_is_paired(core.state.timings, std::move(a.ip), std::move(a.connect_id)));
    if (!paired) co_return paired.error();
    co_return shell::Value(*paired);
}

Task cmd_stream_pair_status(Core& core, StreamHostArgs a) {
    auto status =
        co_await on_own_strand(stream_pair_status(core.state.timings, std::move(a.ip), std::move(a.connect_id)));
    if (!status) co_return status.error();
    co_return std::move(*status);
}

Task cmd_stream_pair(Core& core, PairRequest request) {
    auto result = co_await stream_pair(core.state.timings, std::move(request));
    if (!result) co_return result.error();
    co_return pair_result_json(*result);
}

// The request is named before the co_await (see base/await.hpp).
Task cmd_stream_unpair(Core& core, StreamUnpairArgs a) {
    PairRequest request{std::move(a.device), std::move(a.ip), false, std::move(a.connect_id)};
    auto result = co_await stream_unpair(core.state.timings, std::move(request));
    if (!result) co_return result.error();
    co_return pair_result_json(*result);
}

Answer cmd_stream_pair_cancel(Core&, const StreamPairCancelArgs& a) {
    return shell::Value(stream_pair_cancel(a.device));
}

}  // namespace

std::vector<Command> pairing_commands() {
    return {
        async_command<StreamHostArgs>("stream_is_paired", cmd_stream_is_paired),
        async_command<StreamHostArgs>("stream_pair_status", cmd_stream_pair_status),
        async_command<PairRequest>("stream_pair", cmd_stream_pair),
        async_command<StreamUnpairArgs>("stream_unpair", cmd_stream_unpair),
        sync_command<StreamPairCancelArgs>("stream_pair_cancel", cmd_stream_pair_cancel),
    };
}

}  // namespace vidovo
